#include "OBORB_init.h"
#include "OBProperties.h"

#include <COS/CosEventComm.hh>
#include <gtest/gtest.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Builds argv from args and runs OBORB_init; the ORB is destroyed with the
// fixture, so every test starts without one.
class OrbInit : public ::testing::Test {
protected:
    void TearDown() override {
        if (!CORBA::is_nil(orb_))
            orb_->destroy();
    }
    void init(const OBProperties& props, std::vector<std::string> args = {}) {
        args_ = {"prog"};
        args_.insert(args_.end(), args.begin(), args.end());
        argv_.clear();
        for (std::string& a : args_)
            argv_.push_back(&a[0]);
        argv_.push_back(nullptr);
        int argc = static_cast<int>(args_.size());
        orb_ = OBORB_init(argc, argv_.data(), props);
        ASSERT_FALSE(CORBA::is_nil(orb_));
        EXPECT_EQ(argc, 1) << "omniORB takes its own options out";
    }

    // The host that an object served by this ORB publishes.
    std::string publishedHost() {
        CORBA::Object_var rootObj = orb_->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(rootObj);
        Consumer servant;
        PortableServer::ObjectId_var id = poa->activate_object(&servant);
        CORBA::Object_var ref = poa->id_to_reference(id);
        std::string host;
        omniIOR* ior = ref->_PR_getobj()->_getIOR();
        const IOP::TaggedProfileList& profiles = ior->iopProfiles();
        for (CORBA::ULong i = 0; i < profiles.length() && host.empty(); ++i) {
            if (profiles[i].tag == IOP::TAG_INTERNET_IOP) {
                IIOP::ProfileBody body;
                IIOP::unmarshalProfile(profiles[i], body);
                host = static_cast<const char*>(body.address.host);
            }
        }
        ior->release();
        poa->deactivate_object(id);
        return host;
    }

    struct Consumer : POA_CosEventComm::PushConsumer {
        void push(const CORBA::Any&) override {}
        void disconnect_push_consumer() override {}
    };

    CORBA::ORB_var orb_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

TEST_F(OrbInit, ServicePropertiesBecomeInitialReferences) {
    OBProperties props;
    props.setProperty("ooc.service.DynAgentEventService", "corbaloc::127.0.0.1:1/DynChan");
    props.setProperty("ooc.service.CaRequestEventService", "");
    props.setProperty("ooc.other", "ignored");
    init(props);

    CORBA::Object_var dyn = orb_->resolve_initial_references("DynAgentEventService");
    EXPECT_FALSE(CORBA::is_nil(dyn));
    // An empty reference leaves the service unknown, as does no property.
    for (const char* name : {"CaRequestEventService", "StatAgentEventService"})
        EXPECT_THROW(CORBA::Object_var(orb_->resolve_initial_references(name)),
                     CORBA::ORB::InvalidName)
            << name;
}

TEST_F(OrbInit, CommandLineInitRefOverridesAndIsTakenOut) {
    OBProperties props;
    init(props, {"-ORBInitRef", "StatAgentEventService=corbaloc::127.0.0.1:1/StatChan"});
    CORBA::Object_var stat = orb_->resolve_initial_references("StatAgentEventService");
    EXPECT_FALSE(CORBA::is_nil(stat));
}

TEST_F(OrbInit, NumericPropertyChoosesThePublishedAddress) {
    OBProperties props;
    props.setProperty("ooc.boa.numeric", "true");
    init(props, {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    EXPECT_EQ(publishedHost(), "127.0.0.1");
}

TEST_F(OrbInit, NonNumericPublishesTheHostName) {
    OBProperties props;
    props.setProperty("ooc.boa.numeric", "false");
    init(props, {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    std::string host = publishedHost();
    ASSERT_FALSE(host.empty());
    EXPECT_NE(host, "127.0.0.1");
    EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(host[0]))) << host;
}

TEST_F(OrbInit, NumericPropertyMustBeTrueOrFalse) {
    OBProperties props;
    props.setProperty("ooc.boa.numeric", "yes");
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    int argc = 1;
    EXPECT_THROW(OBORB_init(argc, argv, props), CORBA::INITIALIZE);
}

}  // namespace
