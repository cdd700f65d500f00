// The shell's three servants in one process, without a channel: what they
// refuse, what they write and what they undo when disconnected or destroyed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <omniORB4/CORBA.h>
#include <COS/CosEventComm.hh>

#include "AgentProfile.h"
#include "PushAgent_Dynamic_impl.h"
#include "PushAgent_Static_impl.h"
#include "SPPushConsumer_impl.h"
#include "StationGroupEW.h"
#include "ew_time.h"
#include "ring_fixture.h"

namespace {

int noLoop(PushAgent_Dynamic_impl&) { return 0; }

const AgentProfile profile = {"servants", "0", true, true, false, true, false, noLoop};

// Stands in for a channel's proxy push consumer: counts the disconnects.
struct Proxy : POA_CosEventComm::PushConsumer {
  int disconnects = 0;
  void push(const CORBA::Any&) override {}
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
