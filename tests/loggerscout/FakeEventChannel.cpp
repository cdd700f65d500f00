/*
 * Serves an event channel from inside the test process, with each step of a push supplier's or
 * push consumer's wiring able to fail on one shared Cue. The constructor activates the proxies,
 * both administrations and the channel on the root POA, then activates the POA manager. Each
 * administration hands out its proxy and the channel hands out both administrations. The proxy
 * push supplier keeps the stringified consumer that connects to it, under a mutex, for
 * requestConsumer to read. hostOf reads a stringified reference with a small CDR reader to find
 * the host of its IIOP profile.
 */
#include "FakeEventChannel.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <omniORB4/CORBA.h>
#include <COS/CosEventChannelAdmin.hh>

namespace {

using Cue = FakeEventChannel::Cue;

struct ProxyConsumer : POA_CosEventChannelAdmin::ProxyPushConsumer {
  Cue cue;
  // Counted before any cue raises, so pushes that fail are counted too.
  std::atomic<int> pushes{0};
  explicit ProxyConsumer(Cue c) : cue(c) {}
  void connect_push_supplier(CosEventComm::PushSupplier_ptr) override {
    if (cue == Cue::RaiseOnConnect) throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
  }
  void push(const CORBA::Any&) override {
    const int n = ++pushes;
    if (cue == Cue::DisconnectedOnPush) throw CosEventComm::Disconnected();
    // CommFailureOnFirstPush raises only when n == 1; the second and later pushes return normally.
    if (cue == Cue::CommFailureOnPush || (cue == Cue::CommFailureOnFirstPush && n == 1))
      throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE);
    if (cue == Cue::TransientOnPush) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  void disconnect_push_consumer() override {}
};

struct ProxySupplier : POA_CosEventChannelAdmin::ProxyPushSupplier {
  CORBA::ORB_ptr orb;
  std::mutex lock;
  std::string consumer;
  explicit ProxySupplier(CORBA::ORB_ptr o) : orb(o) {}
  void connect_push_consumer(CosEventComm::PushConsumer_ptr c) override {
    CORBA::String_var text = orb->object_to_string(c);
    // The consumer is written here during a request and read by requestConsumer, so both take the
    // lock.
    std::lock_guard<std::mutex> hold(lock);
    consumer = text.in();
  }
  void disconnect_push_supplier() override {}
};

struct SupplierAdmin : POA_CosEventChannelAdmin::SupplierAdmin {
  Cue cue;
  CosEventChannelAdmin::ProxyPushConsumer_var proxy;
  explicit SupplierAdmin(Cue c) : cue(c) {}
  // Returns a new reference to the one proxy the constructor stored, or nil under
  // NilProxyPushConsumer.
  CosEventChannelAdmin::ProxyPushConsumer_ptr obtain_push_consumer() override {
    if (cue == Cue::NilProxyPushConsumer) return CosEventChannelAdmin::ProxyPushConsumer::_nil();
    return CosEventChannelAdmin::ProxyPushConsumer::_duplicate(proxy);
  }
  CosEventChannelAdmin::ProxyPullConsumer_ptr obtain_pull_consumer() override {
    // Only the push model is served; asking for a pull proxy raises NO_IMPLEMENT.
    throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
  }
};

struct ConsumerAdmin : POA_CosEventChannelAdmin::ConsumerAdmin {
  Cue cue;
  CosEventChannelAdmin::ProxyPushSupplier_var proxy;
  explicit ConsumerAdmin(Cue c) : cue(c) {}
  CosEventChannelAdmin::ProxyPushSupplier_ptr obtain_push_supplier() override {
    if (cue == Cue::NilProxyPushSupplier) return CosEventChannelAdmin::ProxyPushSupplier::_nil();
    return CosEventChannelAdmin::ProxyPushSupplier::_duplicate(proxy);
  }
  CosEventChannelAdmin::ProxyPullSupplier_ptr obtain_pull_supplier() override {
    throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
  }
};

struct Channel : POA_CosEventChannelAdmin::EventChannel {
  Cue cue;
  CosEventChannelAdmin::SupplierAdmin_var suppliers;
  CosEventChannelAdmin::ConsumerAdmin_var consumers;
  explicit Channel(Cue c) : cue(c) {}
  CosEventChannelAdmin::ConsumerAdmin_ptr for_consumers() override {
    return CosEventChannelAdmin::ConsumerAdmin::_duplicate(consumers);
  }
  CosEventChannelAdmin::SupplierAdmin_ptr for_suppliers() override {
    if (cue == Cue::NilSupplierAdmin) return CosEventChannelAdmin::SupplierAdmin::_nil();
    return CosEventChannelAdmin::SupplierAdmin::_duplicate(suppliers);
  }
  void destroy() override {}
};

template <class T>
typename T::_ptr_type activate(PortableServer::POA_ptr poa, PortableServer::Servant servant) {
  PortableServer::ObjectId_var id = poa->activate_object(servant);
  CORBA::Object_var obj = poa->id_to_reference(id);
  return T::_narrow(obj);
}

// Reads the CDR of a stringified reference: an encapsulation whose offsets
// count from its own start. Past the end, reads give nothing.
struct Cdr {
  std::vector<unsigned char> bytes;
  size_t pos = 0;
  bool little = false;
  bool ok = true;
  explicit Cdr(std::vector<unsigned char> b) : bytes(std::move(b)) {
    // The first octet is the byte-order flag, where 1 means little-endian. Reading starts after
    // it, and pos counts from the encapsulation's first octet, so alignment is relative to that
    // start.
    little = !bytes.empty() && bytes[0] == 1;
    pos = 1;
  }
  // Rounds pos up to a multiple of n, e.g. pos 5 with n 4 gives (5 + 3) / 4 * 4 = 8.
  void align(size_t n) { pos = (pos + n - 1) / n * n; }
  uint32_t u32() {
    align(4);
    // Running past the end clears ok and yields 0, so later reads in the same reader give nothing.
    if (pos + 4 > bytes.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= uint32_t(bytes[pos + i]) << (little ? 8 * i : 8 * (3 - i));
    pos += 4;
    return v;
  }
  std::vector<unsigned char> octets(uint32_t n) {
    // pos is checked against size first, so size - pos cannot wrap around when n is compared with
    // it.
    if (!ok || pos > bytes.size() || n > bytes.size() - pos) {
      ok = false;
      return {};
    }
    std::vector<unsigned char> out(bytes.begin() + pos, bytes.begin() + pos + n);
    pos += n;
    return out;
  }
  std::string text() {
    std::vector<unsigned char> s = octets(u32());
    // Building through c_str() stops at the first NUL, dropping the terminator the CDR string
    // carries.
    return std::string(s.begin(), s.end()).c_str();  // without its NUL
  }
};

}  // namespace

struct FakeEventChannel::Servants {
  CORBA::ORB_var orb;
  PortableServer::POA_var poa;
  ProxyConsumer proxyConsumer;
  ProxySupplier proxySupplier;
  SupplierAdmin supplierAdmin;
  ConsumerAdmin consumerAdmin;
  Channel channel;
  CosEventChannelAdmin::EventChannel_var ref;

  // The ORB is duplicated so Servants holds its own reference after the constructor's ORB_var
  // goes.
  Servants(CORBA::ORB_ptr o, Cue cue)
      : orb(CORBA::ORB::_duplicate(o)), proxyConsumer(cue), proxySupplier(o), supplierAdmin(cue),
        consumerAdmin(cue), channel(cue) {}
};

FakeEventChannel::FakeEventChannel(Cue cue) {
  int argc = 3;
  char name[] = "fake-channel", option[] = "-ORBendPoint", point[] = "giop:tcp:127.0.0.1:";
  char* argv[] = {name, option, point, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  servants_.reset(new Servants(orb, cue));
  Servants& s = *servants_;
  CORBA::Object_var root = orb->resolve_initial_references("RootPOA");
  s.poa = PortableServer::POA::_narrow(root);
  // The proxies are activated first so the administrations can hold their references. The
  // administrations come before the channel, which holds both of theirs.
  s.supplierAdmin.proxy =
      activate<CosEventChannelAdmin::ProxyPushConsumer>(s.poa, &s.proxyConsumer);
  s.consumerAdmin.proxy =
      activate<CosEventChannelAdmin::ProxyPushSupplier>(s.poa, &s.proxySupplier);
  s.channel.suppliers = activate<CosEventChannelAdmin::SupplierAdmin>(s.poa, &s.supplierAdmin);
  s.channel.consumers = activate<CosEventChannelAdmin::ConsumerAdmin>(s.poa, &s.consumerAdmin);
  s.ref = activate<CosEventChannelAdmin::EventChannel>(s.poa, &s.channel);
  PortableServer::POAManager_var manager = s.poa->the_POAManager();
  // Until the manager is active the POA does not dispatch requests to these servants.
  manager->activate();
}

FakeEventChannel::~FakeEventChannel() {
  // Waits for the requests under way; the servants go with servants_ after.
  servants_->orb->destroy();
}

std::string FakeEventChannel::reference() const {
  CORBA::String_var text = servants_->orb->object_to_string(servants_->ref);
  return text.in();
}

std::string FakeEventChannel::requestConsumer() const {
  std::lock_guard<std::mutex> hold(servants_->proxySupplier.lock);
  return servants_->proxySupplier.consumer;
}

int FakeEventChannel::pushes() const { return servants_->proxyConsumer.pushes; }

std::string FakeEventChannel::hostOf(const std::string& ior) {
  // After the "IOR:" prefix every two hex digits make one octet, e.g. "IOR:0001" gives the bytes
  // 0x00 and 0x01; an odd length cannot pair up.
  if (ior.compare(0, 4, "IOR:") != 0 || ior.size() % 2 != 0) return "";
  std::vector<unsigned char> bytes;
  for (size_t i = 4; i + 1 < ior.size(); i += 2) bytes.push_back(std::stoi(ior.substr(i, 2), nullptr, 16));
  Cdr ref(bytes);
  // The type id is read only to move past it.
  ref.text();  // type id
  const uint32_t profiles = ref.u32();
  // Stops early once a read has run past the end.
  for (uint32_t i = 0; i < profiles && ref.ok; ++i) {
    const uint32_t tag = ref.u32();
    std::vector<unsigned char> body = ref.octets(ref.u32());
    if (tag != 0) continue;  // not TAG_INTERNET_IOP
    // A profile body is an encapsulation with its own byte-order flag, so it gets a reader of its
    // own.
    Cdr iiop(body);
    // Skips the IIOP version's major and minor octets, which come before the host.
    iiop.octets(2);  // version
    const std::string host = iiop.text();
    // Only the first IIOP profile is looked at; a body too short for its host gives an empty
    // string.
    return iiop.ok ? host : "";
  }
  return "";
}
