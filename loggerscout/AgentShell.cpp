/*
 * Builds an agent's whole main from its profile: reads the configuration through StationGroupEW
 * and copies the three event-channel references into ORB properties, starts the ORB, then resolves
 * and waits for the static, dynamic and request channels. It then wires the dynamic and static
 * suppliers and the request consumer, and hands control to the profile's loop. The globals below
 * are set here for use elsewhere, and agentProfile tells myResolve and WaitForEventChannel whether
 * to print progress. Failures before the guarded region return 1 without clean-up; after it,
 * clean-up runs before the report.
 */
#include "AgentShell.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

#include "OBORB_init.h"
#include "OBProperties.h"
#include "PushAgent_Dynamic_impl.h"
#include "PushAgent_Static_impl.h"
#include "SPPushConsumer_impl.h"
#include "StationGroupEW.h"
#include "printSystemException.h"

const char* progname = nullptr;
PushAgent_Dynamic_impl* DPsupplier = nullptr;
PushAgent_Static_impl* SPsupplier = nullptr;

namespace {

// Set by agentMain before any resolve or wait; while it is null, reportsProgress() is false and
// those functions print no progress lines.
const AgentProfile* agentProfile = nullptr;
// The request consumer lives as long as the process, like the suppliers.
SPPushConsumer_impl* requestConsumer = nullptr;

bool reportsProgress() { return agentProfile && agentProfile->reportsProgress; }

// A start-up progress line on the standard output; a text that carries its
// own line end is neither ended nor flushed.
void progress(const char* text, const char* tail = "") {
  std::cout << text << tail;
  const std::string_view t(text);
  // A non-empty tail always ends the line, as does an empty text. Otherwise the text's last
  // character decides: "abc" gets std::endl, which also flushes, while "abc\n" is written as it
  // stands.
  if (*tail != '\0' || t.empty() || t.back() != '\n') std::cout << std::endl;
}

void debugText(StationGroupEW* sg, const char* text, int level) {
  char line[1024];
  // The text is copied into a 1024-byte buffer before it is handed on, so longer texts are cut at
  // 1023 characters.
  std::snprintf(line, sizeof line, "%s", text);
  sg->debugMsg(line, level);
}

void pause(int seconds) {
  // Zero or negative seconds return at once, so a timeout of 0 makes WaitForEventChannel narrow
  // again without waiting.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Destroys the ORB when start-up or the loop is over, so that its threads
// are gone before the process's static objects are.
struct OrbKeeper {
  // Stays nil until OBORB_init succeeds, so a return before that has nothing to destroy.
  CORBA::ORB_var orb;
  ~OrbKeeper() {
    if (CORBA::is_nil(orb)) return;
    try {
      orb->destroy();
    } catch (CORBA::Exception&) {
    }
  }
};

// Reports a nil administration or proxy from a channel: clean-up first.
int nilFailure(StationGroupEW* sg, const char* what) {
  // The clean-up comes before the error line, the same order the guarded region's catch blocks
  // keep.
  sg->cleanup();
  std::cerr << progname << ": the " << what << " is a nil object reference" << std::endl;
  return 1;
}

}  // namespace

CORBA::Object_ptr myResolve(CORBA::ORB_ptr orb, const char* ServiceName) {
  if (reportsProgress()) progress("Resolving EC ", ServiceName);
  CORBA::Object_var obj;
  try {
    // Throws InvalidName for a name the ORB's configuration does not know; the properties set in
    // agentMain are what make the three channel names known.
    obj = orb->resolve_initial_references(ServiceName);
  } catch (CORBA::ORB::InvalidName&) {
    std::cerr << progname << ": can't resolve `" << ServiceName << "', check orb.config file!"
              << std::endl;
    return CORBA::Object::_nil();
  }
  if (CORBA::is_nil(obj)) {
    std::cerr << progname << ": `" << ServiceName << "' is a nil object reference" << std::endl;
    return CORBA::Object::_nil();
  }
  return obj._retn();
}

CosEventChannelAdmin::EventChannel_ptr WaitForEventChannel(CORBA::Object_ptr obj, int timeout) {
  CosEventChannelAdmin::EventChannel_var channel;
  bool wait_for_event_channels = true;
  // A successful narrow, or any system exception other than the two unreachable-server kinds, ends
  // the loop. COMM_FAILURE and TRANSIENT wait and narrow again.
  while (wait_for_event_channels) {
    try {
      channel = CosEventChannelAdmin::EventChannel::_narrow(obj);
      wait_for_event_channels = false;
    } catch (CORBA::COMM_FAILURE&) {
    } catch (CORBA::TRANSIENT&) {
      // omniORB's word for a server that cannot be reached.
    } catch (CORBA::SystemException&) {
      // Setting nil here sends a failed narrow to the exit below, just like a narrow that returns
      // nil for an object that is not an event channel.
      channel = CosEventChannelAdmin::EventChannel::_nil();
      wait_for_event_channels = false;
    }
    if (wait_for_event_channels) {
      if (reportsProgress()) std::cerr << "Event Chan's not there yet \n" << std::flush;
      pause(timeout);
    }
  }
  if (reportsProgress()) std::cout << "Event Channel has appeared!\n";
  if (CORBA::is_nil(channel)) {
    std::cerr << ": object passed to WaitForEventChannel() is not an EventChannel object "
              << std::endl;
    // _exit runs no destructors and does not flush stdio, so pending output is flushed first.
    std::fflush(nullptr);
    _exit(1);
  }
  return channel._retn();
}

int agentMain(int argc, char** argv, const AgentProfile& profile) {
  progname = argv[0];
  agentProfile = &profile;

  // Declared before the _var references below, so they are released before the ORB is destroyed on
  // every return path.
  OrbKeeper keeper;
  // Lives as long as the process, like the servants that borrow it, also
  // when start-up gives up before they exist.
  static StationGroupEW* sg = nullptr;
  PortableServer::POA_var boa;
  CORBA::Object_var Dyn_obj, Consumer_obj, Stat_obj;
  CosEventChannelAdmin::EventChannel_var DP_push_ec, SP_push_ec, Consumer_ec;
  try {
    OBProperties* properties = OBProperties::init(argc, argv);

    // With the loggerscout profile this prints "<progname> Please provide loggerscout.d filename
    // on command line" and then "<progname> Version 0.08".
    if (argc < 2) {
      std::cerr << progname << " Please provide " << profile.agentType
                << ".d filename  on command line" << std::endl;
      if (profile.usageShowsVersion)
        std::cerr << progname << " Version " << profile.version << std::endl;
      return 1;
    }

    if (profile.reportsProgress) progress("Starting Agent: Creating StationGroupEW Object ");
    // argv[1] is the configuration file; the object made here supplies channel references,
    // timeouts and the clean-up.
    sg = new StationGroupEW(const_cast<char*>(profile.agentType),
                            const_cast<char*>(profile.version), argv[1]);

    // A channel the configuration leaves out stays as the ORB's own
    // configuration has it: unknown there too, it cannot be resolved.
    auto channelProperty = [&](const char* key, int which, const char* progressText) {
      const char* ref = sg->getEventChannelIIOP(which);
      if (profile.reportsProgress) progress(progressText, ref ? ref : "");
      if (ref) properties->setProperty(key, ref);
    };
    if (profile.setsNumericProperty)
      properties->setProperty("ooc.boa.numeric", sg->getAgentUseNumericIPs() ? "true" : "false");
    channelProperty("ooc.service.DynAgentEventService", 0,
                    "ringscout: providing Dynamic IIOP from sg object  ");
    channelProperty("ooc.service.StatAgentEventService", 1,
                    "ringscout: providing Static IIOP from sg object  ");
    channelProperty("ooc.service.CaRequestEventService", 2,
                    "ringscout: providing Static Get IIOP from sg object  ");

    // Made from the properties filled above, so the three service names that myResolve looks up
    // come from the configuration wherever it gives them.
    keeper.orb = OBORB_init(argc, argv, *properties);
    CORBA::Object_var rootPoa = keeper.orb->resolve_initial_references("RootPOA");
    boa = PortableServer::POA::_narrow(rootPoa);

    // Each failed resolve has already printed its line; no clean-up runs because the guarded
    // region has not begun.
    Dyn_obj = myResolve(keeper.orb, "DynAgentEventService");
    if (CORBA::is_nil(Dyn_obj)) return 1;
    Consumer_obj = myResolve(keeper.orb, "CaRequestEventService");
    if (CORBA::is_nil(Consumer_obj)) return 1;
    Stat_obj = myResolve(keeper.orb, "StatAgentEventService");
    if (CORBA::is_nil(Stat_obj)) return 1;
    if (profile.reportsProgress) progress("Resolved All 3 needed Event Channels");

    char tmp[256];
    // Texts that do not fit the 256-byte buffer are cut.
    std::snprintf(tmp, sizeof tmp, "%s: Version %s by Brackwood", profile.agentType,
                  profile.version);
    sg->debugMsg(tmp, 2);

    // Each wait blocks, narrowing again every 2 seconds, until the channel's server answers.
    SP_push_ec = WaitForEventChannel(Stat_obj, 2);
    DP_push_ec = WaitForEventChannel(Dyn_obj, 2);
    Consumer_ec = WaitForEventChannel(Consumer_obj, 2);
    if (profile.reportsProgress) progress("Attached to all 3 needed Event Channels");
  } catch (CORBA::Exception& e) {
    // No clean-up runs here, because sg can still be null when start-up fails.
    std::cerr << progname << ": start-up ended by a CORBA exception" << std::endl;
    printSystemException(e);
    return 1;
  }

  // The guarded region: every failure from here on runs the clean-up first.
  try {
    if (profile.reportsProgress) progress("Get supplier admin");
    CosEventChannelAdmin::SupplierAdmin_var supplierAdmin = SP_push_ec->for_suppliers();
    if (CORBA::is_nil(supplierAdmin))
      return nilFailure(sg, "static channel's supplier administration");
    if (profile.reportsProgress) progress("Get SP push consumer");
    CosEventChannelAdmin::ProxyPushConsumer_var SPconsumer = supplierAdmin->obtain_push_consumer();
    if (CORBA::is_nil(SPconsumer)) return nilFailure(sg, "static channel's proxy push consumer");
    // Assigning to the same _var releases the static channel's administration before the dynamic
    // one takes its place.
    supplierAdmin = DP_push_ec->for_suppliers();
    if (CORBA::is_nil(supplierAdmin))
      return nilFailure(sg, "dynamic channel's supplier administration");
    CosEventChannelAdmin::ProxyPushConsumer_var DPconsumer = supplierAdmin->obtain_push_consumer();
    if (CORBA::is_nil(DPconsumer)) return nilFailure(sg, "dynamic channel's proxy push consumer");

    // Built before the static supplier, which keeps this pointer and answers each request with an
    // identity push on the dynamic channel.
    DPsupplier = new PushAgent_Dynamic_impl(DPconsumer, sg, profile);
    debugText(sg, "CA Dyn Push Agent has been created!\n", 2);
    // A nil supplier reference means the channel has nothing to call back.
    DPconsumer->connect_push_supplier(CosEventComm::PushSupplier::_nil());
    debugText(sg, "CA Dyn Push Agent has been connected!\n", 2);

    SPsupplier = new PushAgent_Static_impl(SPconsumer, sg, DPsupplier);
    debugText(sg, "CA Stat Push Agent has been created!\n", 2);
    SPconsumer->connect_push_supplier(CosEventComm::PushSupplier::_nil());
    debugText(sg, "CA Stat Push Agent has been connected!\n", 2);

    CosEventChannelAdmin::ConsumerAdmin_var consumerAdmin = Consumer_ec->for_consumers();
    if (CORBA::is_nil(consumerAdmin))
      return nilFailure(sg, "request channel's consumer administration");
    CosEventChannelAdmin::ProxyPushSupplier_var SPRQsupplier = consumerAdmin->obtain_push_supplier();
    if (CORBA::is_nil(SPRQsupplier))
      return nilFailure(sg, "request channel's proxy push supplier");

    // Kept for the life of the process: the adapter only borrows it.
    requestConsumer = new SPPushConsumer_impl(keeper.orb, boa, SPsupplier);
    // The consumer is activated and connected while the manager is still holding, so requests
    // pushed before the activation below are queued, not delivered.
    PortableServer::ObjectId_var oid = boa->activate_object(requestConsumer);
    CORBA::Object_var servantObj = boa->id_to_reference(oid);
    CosEventComm::PushConsumer_var SPRQconsumer = CosEventComm::PushConsumer::_narrow(servantObj);
    SPRQsupplier->connect_push_consumer(SPRQconsumer);

    debugText(sg, "Starting SP threads", 2);
    PortableServer::POAManager_var manager = boa->the_POAManager();
    manager->activate();

    // Waits getTimeout(2) seconds between opening the adapter and starting the loop; a value of 0
    // or less means no wait.
    pause(sg->getTimeout(2));

    debugText(sg, "Starting DP thread", 2);
    // Returns only after a push that ends the program, and the supplier has already run the
    // clean-up, so none is repeated here.
    DPsupplier->run();
    // The loop ends only when its channel failed: a failure, so that a
    // supervisor restarts the agent.
    return 1;
  } catch (CORBA::SystemException& e) {
    sg->cleanup();
    printSystemException(e);
    return 1;
  } catch (CORBA::Exception& e) {
    sg->cleanup();
    std::cerr << progname << ": ended by a CORBA exception" << std::endl;
    printSystemException(e);
    return 1;
  }
}
