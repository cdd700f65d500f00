/*
 * Tests OBORB_init, which builds an omniORB ORB from an OBProperties set plus command-line
 * arguments. The OrbInit fixture turns a string list into a null-terminated argv, calls
 * OBORB_init, and destroys the ORB in TearDown. The cases check three things. ooc.service
 * properties with non-empty values become initial references, while -ORB options still reach
 * omniORB. ooc.boa.numeric decides whether a served object's IIOP profile carries the numeric
 * address or a host name, with -ORBendPointPublish on the command line overriding it. A numeric
 * value other than true or false raises INITIALIZE.
 */
#include "OBORB_init.h"
#include "OBProperties.h"

#include <COS/CosEventComm.hh>
#include <gtest/gtest.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

#include <cctype>
#include <ostream>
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
    // args_ owns the strings that argv_ points into, so both stay members for the ORB's lifetime;
    // argc is passed by reference and must come back as 1, meaning every option given was
    // consumed.
    void init(const OBProperties& props, std::vector<std::string> args = {}) {
        // argv[0] is a fixed program name, so caller arguments start at index 1.
        args_ = {"prog"};
        args_.insert(args_.end(), args.begin(), args.end());
        argv_.clear();
        for (std::string& a : args_)
            argv_.push_back(&a[0]);
        // A trailing null keeps argv[argc] == nullptr, the usual C layout.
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
        // The servant lives in this stack frame, which is why it is deactivated before returning.
        Consumer servant;
        PortableServer::ObjectId_var id = poa->activate_object(&servant);
        CORBA::Object_var ref = poa->id_to_reference(id);
        std::string host;
        // The IOR obtained here is released below once the host string has been copied out.
        omniIOR* ior = ref->_PR_getobj()->_getIOR();
        const IOP::TaggedProfileList& profiles = ior->iopProfiles();
        // Stops at the first TAG_INTERNET_IOP profile; host stays empty if there is none, which
        // the caller asserts against.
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

    // A do-nothing PushConsumer servant that exists only so the RootPOA has something to activate.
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
    // An empty reference must behave like a missing property.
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

TEST_F(OrbInit, CommandLineOptionsPassThrough) {
    OBProperties props;
    // -ORBInitRef is handled by omniORB rather than through properties, so the argument has to
    // survive OBORB_init.
    init(props, {"-ORBInitRef", "StatAgentEventService=corbaloc::127.0.0.1:1/StatChan"});
    CORBA::Object_var stat = orb_->resolve_initial_references("StatAgentEventService");
    EXPECT_FALSE(CORBA::is_nil(stat));
}

// One ORB per process (omniORB leaks a little on a second ORB_init), so
// each case runs as a test of its own.
struct PublishCase {
    const char* name;
    const char* numeric;
    std::vector<std::string> extraArgs;
    bool wantNumeric;
};

// Lets gtest print the case name in failure messages instead of raw bytes.
void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class PublishedAddress : public OrbInit, public ::testing::WithParamInterface<PublishCase> {};

TEST_P(PublishedAddress, FollowsNumericPropertyUnlessCommandLineSaysOtherwise) {
    const PublishCase& c = GetParam();
    OBProperties props;
    props.setProperty("ooc.boa.numeric", c.numeric);
    std::vector<std::string> args = {"-ORBendPoint", "giop:tcp:127.0.0.1:"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    init(props, args);
    std::string host = publishedHost();
    ASSERT_FALSE(host.empty());
    if (c.wantNumeric) {
        EXPECT_EQ(host, "127.0.0.1");
    } else {
        // A published name must neither equal the bound address nor start with a digit.
        EXPECT_NE(host, "127.0.0.1");
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(host[0]))) << host;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OrbInit, PublishedAddress,
    ::testing::Values(PublishCase{"Numeric", "true", {}, true},
                      PublishCase{"HostName", "false", {}, false},
                      PublishCase{"CommandLineWins", "false", {"-ORBendPointPublish", "all(addr)"},
                                  true}),
    [](const ::testing::TestParamInfo<PublishCase>& info) { return info.param.name; });

TEST_F(OrbInit, NumericPropertyMustBeTrueOrFalse) {
    OBProperties props;
    props.setProperty("ooc.boa.numeric", "yes");
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    int argc = 1;
    // orb_ is never set here, so TearDown has nothing to destroy.
    EXPECT_THROW(OBORB_init(argc, argv, props), CORBA::INITIALIZE);
}

}  // namespace
