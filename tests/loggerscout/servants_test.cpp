// The shell's three servants in one process, without a channel: what they
// refuse, what they write and what they undo when disconnected or destroyed,
// and which failed pushes end the program.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <omniORB4/CORBA.h>
#include <COS/CosEventComm.hh>

#include "AgentProfile.h"
#include "PushAgent_Dynamic_impl.h"
#include "PushAgent_Static_impl.h"
#include "SPPushConsumer_impl.h"
#include "StationDynamic_skel.h"
#include "StationGroupEW.h"
#include "StationGroupProfile.h"
#include "ew_time.h"
#include "ring_fixture.h"
#include "sg_harness.h"

namespace {

int noLoop(PushAgent_Dynamic_impl&) { return 0; }

const AgentProfile profile = {"servants", "0", true, true, false, true, false, noLoop};
// A ring agent's: the identity is not logged.
const AgentProfile ringAgent = {"servants", "0", false, true, false, false, false, noLoop};

// Stands in for a channel's proxy push consumer: counts the disconnects and
// keeps the texts pushed, or fails every push as a vanished channel does.
struct Proxy : POA_CosEventComm::PushConsumer {
  int disconnects = 0;
  bool fails = false;
  std::vector<std::string> pushed;
  void push(const CORBA::Any& event) override {
    if (fails) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    const char* text = nullptr;
    if (event >>= text) pushed.push_back(text);
  }
  void disconnect_push_consumer() override { ++disconnects; }
};

class Servants : public ::testing::Test {
protected:
  void SetUp() override {
    int argc = 1;
    char name[] = "servants_test";
    char* argv[] = {name, nullptr};
    orb_ = CORBA::ORB_init(argc, argv);
    CORBA::Object_var root = orb_->resolve_initial_references("RootPOA");
    poa_ = PortableServer::POA::_narrow(root);
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    manager->activate();
    PortableServer::ObjectId_var id = poa_->activate_object(&proxy_);
    CORBA::Object_var obj = poa_->id_to_reference(id);
    proxyRef_ = CosEventComm::PushConsumer::_narrow(obj);
  }
  void TearDown() override {
    proxyRef_ = CosEventComm::PushConsumer::_nil();
    poa_ = PortableServer::POA::_nil();
    orb_->destroy();
  }

  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  Proxy proxy_;
  CosEventComm::PushConsumer_var proxyRef_;
};

TEST_F(Servants, SuppliersRefuseANilProxy) {
  EXPECT_THROW(PushAgent_Dynamic_impl(CosEventComm::PushConsumer::_nil(), nullptr, profile),
               CORBA::BAD_PARAM);
  EXPECT_THROW(PushAgent_Static_impl(CosEventComm::PushConsumer::_nil(), nullptr, nullptr),
               CORBA::BAD_PARAM);
}

// Each supplier disconnects from its proxy when destroyed, unless the proxy
// has been dropped first; only the static one says so on stderr.
TEST_F(Servants, SuppliersDisconnectFromTheProxyTheyStillHold) {
  const std::string dtor = "~PushSupplier_Static_impl() called, disconnecting from consumer \n";
  const std::string dropped = "disconnect_push_supplier() called\n";
  struct Case {
    bool isStatic;
    bool dropFirst;
    std::string err;
    int disconnects;
  } cases[] = {
      {false, false, "", 1},
      {false, true, "", 0},
      {true, false, dtor, 1},
      {true, true, dropped + dtor, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.isStatic ? "static" : "dynamic") + (c.dropFirst ? ", dropped" : ""));
    proxy_.disconnects = 0;
    testing::internal::CaptureStderr();
    if (c.isStatic) {
      auto* s = new PushAgent_Static_impl(proxyRef_, nullptr, nullptr);
      if (c.dropFirst) s->disconnect_push_supplier();
      delete s;
    } else {
      auto* d = new PushAgent_Dynamic_impl(proxyRef_, nullptr, profile);
      if (c.dropFirst) d->disconnect_push_supplier();
      delete d;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(proxy_.disconnects, c.disconnects);
  }
}

// A non-string event is refused before it reaches the static supplier (none
// is given here); once disconnected, the consumer receives nothing more.
TEST_F(Servants, RequestConsumerRefusesNonStringsAndStopsWhenDisconnected) {
  SPPushConsumer_impl consumer(orb_, poa_, nullptr);
  PortableServer::ObjectId_var id = poa_->activate_object(&consumer);
  CORBA::Object_var obj = poa_->id_to_reference(id);
  CosEventComm::PushConsumer_var ref = CosEventComm::PushConsumer::_narrow(obj);

  CORBA::Any number;
  number <<= static_cast<CORBA::Long>(42);
  testing::internal::CaptureStderr();
  ref->push(number);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PROTOCOL ERROR: SP CONSUMER received a non string message!\n");

  ref->disconnect_push_consumer();
  CORBA::Any text;
  text <<= "identity, please";
  EXPECT_THROW(ref->push(text), CORBA::OBJECT_NOT_EXIST);
}

// The suppliers over a ring agent's station group on a private ring, its
// debug log in a file.
class ServantsOverAGroup : public Servants {
protected:
  void SetUp() override {
    Servants::SetUp();
    path_ = dir_.file("agent.d");
    sgtest::spit(path_, "RINGNAME TEST_RING\nMODULENAME MOD_TEST\nAGENTNAME shelltest\n"
                        "REGION reg\nINSTALLATION inst\nDEBUGMODE 2\nDEBUGLEVEL 1\n"
                        "DEBUGLOGDIR " + dir_.path + "\n");
    group_.reset(new StationGroupEW(StationGroupProfile::ringAgent(), &type_[0], &version_[0],
                                    &path_[0]));
    dp_.reset(new PushAgent_Dynamic_impl(proxyRef_, group_.get(), ringAgent));
    sp_.reset(new PushAgent_Static_impl(proxyRef_, group_.get(), dp_.get()));
  }
  void TearDown() override {
    sp_.reset();
    dp_.reset();
    group_.reset();
    Servants::TearDown();
  }
  std::string debugLog() const { return sgtest::slurp(dir_.file("shelltest.log")); }
  // "exiting program" reports put into the ring since the last call.
  size_t exitReports() {
    size_t n = 0;
    for (const std::string& e : ring_.errors()) n += e.find("exiting program") != std::string::npos;
    return n;
  }

  sgtest::EwRing ring_;
  sgtest::TempDir dir_{"shell"};
  std::string type_ = "voidscout", version_ = "0.12a", path_;
  std::unique_ptr<StationGroupEW> group_;
  std::unique_ptr<PushAgent_Dynamic_impl> dp_;
  std::unique_ptr<PushAgent_Static_impl> sp_;
};

// A push that fails is always printed; only one after which the program
// ends runs the clean-up and so reports an exit in the ring.
TEST_F(ServantsOverAGroup, OnlyAFailedPushThatEndsTheProgramReportsAnExit) {
  AgentProfile endsOnIdentity = ringAgent;
  endsOnIdentity.identityFailureEndsLoop = true;
  PushAgent_Dynamic_impl polling(proxyRef_, group_.get(), endsOnIdentity);
  StationDynamic_skel station;
  station.setNetworkCode("QF");
  station.setStationName("QF01");

  struct Case {
    const char* what;
    std::function<int()> push;
    int result;
    size_t exits;
  } cases[] = {
      {"identity push of a loop that goes on", [&] { return dp_->pushAgentID(); }, 1, 0},
      {"request", [&] { return sp_->sendInfo("who is there"); }, 0, 0},
      {"station push", [&] { return dp_->pushStationMessage(&station, false); }, 1, 1},
      {"identity push of a turn that ends the loop",
       [&] {
         return polling.runPolling([](StationGroupEW*) {
           throw std::logic_error("the turn went on to its pass");
         });
       },
       1, 1},
  };
  exitReports();
  proxy_.fails = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.push(), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TRANSIENT"), std::string::npos) << err;
    EXPECT_EQ(exitReports(), c.exits);
  }
  EXPECT_TRUE(proxy_.pushed.empty());
}

// A request's control characters cannot start lines of their own in the debug
// log; its text is cut to what fits the line, never inside an escape.
TEST_F(ServantsOverAGroup, RequestTextIsLoggedVisiblyAndCut) {
  const std::string x972(972, 'x'), x975(975, 'x');
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"send your identity", "send your identity"},
      {"", ""},
      {"forged\nT: PushAgent_Dynamic_impl::run() Cycle 7",
       "forged\\nT: PushAgent_Dynamic_impl::run() Cycle 7"},
      {"\r\x1b[2J\x01\x7f", "\\r\\x1b[2J\\x01\\x7f"},
      {"tab\tkept", "tab\tkept"},
      {"C:\\new", "C:\\\\new"},
      {std::string(2000, 'x'), std::string(976, 'x')},
      {x975 + "\n", x975},
      {x972 + "\x1b" + "yy", x972 + "\\x1b"},
  };
  const std::string prefix = "T: PushAgent_Static_impl::sendInfo() got message: ";
  size_t identities = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged.substr(0, 40));
    const size_t before = sgtest::splitLines(debugLog()).size();
    EXPECT_EQ(sp_->sendInfo(c.text.c_str()), 0);
    const std::vector<std::string> lines = sgtest::splitLines(sgtest::unstamp(debugLog()));
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), prefix + c.logged);
    EXPECT_EQ(proxy_.pushed.size(), ++identities) << "one identity per request";
  }
}

// Stands in for the dynamic channel's proxy: counts the pushes and raises a
// system exception at one of them.
struct FailingProxy : POA_CosEventComm::PushConsumer {
  int pushes = 0;
  int failAt = 0;
  void push(const CORBA::Any&) override {
    if (++pushes == failAt) throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
  }
  void disconnect_push_consumer() override {}
};

// Each sleep_ew of the loop: the pushes made so far and the milliseconds.
std::vector<std::pair<int, unsigned>> sleeps;
FailingProxy* watched = nullptr;
void noteSleep(unsigned ms) { sleeps.emplace_back(watched->pushes, ms); }

// DPTIMEOUT/1000 milliseconds (whole) after each station message pushed; a
// turn pushes the identity, then the three stations; the third fails.
TEST_F(Servants, PauseAfterEachStationPushIsDpTimeoutInThousandths) {
  using Sleeps = std::vector<std::pair<int, unsigned>>;
  struct Case {
    const char* dptimeout;
    Sleeps expected;
  } cases[] = {
      {"DPTIMEOUT 5000\n", {{2, 5}, {3, 5}}},
      {"DPTIMEOUT 1999\n", {{2, 1}, {3, 1}}},
      {"DPTIMEOUT 999\n", {}},
      {"", {}},  // 250
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dptimeout);
    rstest::RingGroup g;
    g.build(rstest::libraryForm(), c.dptimeout);
    for (const char* sta : {"S1", "S2", "S3"}) {
      rstest::Trace t;
      t.sta = sta;
      t.end = rstest::nowSeconds();
      t.start = t.end - 1;
      g.put(t);
    }
    g.pass(-1);
    ASSERT_EQ(g.group->getNumberOfStations(), 3);

    FailingProxy proxy;
    proxy.failAt = 4;
    PortableServer::ObjectId_var id = poa_->activate_object(&proxy);
    CORBA::Object_var obj = poa_->id_to_reference(id);
    CosEventComm::PushConsumer_var ref = CosEventComm::PushConsumer::_narrow(obj);
    {
      PushAgent_Dynamic_impl supplier(ref, g.group.get(), profile);
      sleeps.clear();
      watched = &proxy;
      sleep_ew_set_hook(noteSleep);
      testing::internal::CaptureStderr();
      const int ended = supplier.runPolling([](StationGroupEW*) {});
      testing::internal::GetCapturedStderr();
      sleep_ew_set_hook(nullptr);
      EXPECT_EQ(ended, 1);
      EXPECT_EQ(proxy.pushes, 4);
      EXPECT_EQ(sleeps, c.expected);
    }
    poa_->deactivate_object(id);
  }
}

}  // namespace
