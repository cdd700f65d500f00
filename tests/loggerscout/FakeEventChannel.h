#ifndef QF_TEST_FAKEEVENTCHANNEL_H
#define QF_TEST_FAKEEVENTCHANNEL_H

#include <memory>
#include <string>

// An event channel of our own, served by this test process on 127.0.0.1:
// it hands out administrations and proxies like a real one, or fails on cue
// at one step of an agent's wiring or at the first push. What the agent
// connects to the request channel is kept.
class FakeEventChannel {
public:
  enum class Cue {
    None,
    NilSupplierAdmin,      // for_suppliers gives nil
    NilProxyPushConsumer,  // obtain_push_consumer gives nil
    NilProxyPushSupplier,  // obtain_push_supplier gives nil
    RaiseOnConnect,        // connect_push_supplier raises NO_RESOURCES
    DisconnectedOnPush,    // push raises CosEventComm::Disconnected
    CommFailureOnFirstPush,  // the first push raises COMM_FAILURE, later ones pass
    CommFailureOnPush,       // every push raises COMM_FAILURE
    TransientOnPush,         // every push raises TRANSIENT, as for a refused connection
  };

  explicit FakeEventChannel(Cue cue);
  ~FakeEventChannel();
  FakeEventChannel(const FakeEventChannel&) = delete;
  FakeEventChannel& operator=(const FakeEventChannel&) = delete;

  // The channel's stringified reference.
  std::string reference() const;
  // The reference the agent connected to the request channel; empty until then.
  std::string requestConsumer() const;
  // The pushes that reached the proxy push consumer, failed ones included.
  int pushes() const;
  // The host of a stringified reference's first IIOP profile; empty when it
  // has none or cannot be read.
  static std::string hostOf(const std::string& ior);

private:
  struct Servants;
  std::unique_ptr<Servants> servants_;
};

#endif
