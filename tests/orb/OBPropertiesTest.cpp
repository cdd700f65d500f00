/*
 * Tests OBProperties: reading a configuration file named by -ORBconfig, or by ORBACUS_CONFIG when
 * that option is absent; parsing its lines; and setting and looking up entries. ConfigFiles writes
 * files into a fresh temp directory and removes them afterwards, while SavedEnv restores
 * ORBACUS_CONFIG. The fixture's readArgs wraps OBProperties::readArgs, which must remove
 * -ORBconfig and its file name from argv and keep it null-terminated. A missing file name or an
 * unreadable file raises CORBA::INITIALIZE.
 */
#include "OBProperties.h"

#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Puts an environment variable back as it was found, set or not.
class SavedEnv {
public:
    // Only the pointer is kept, so the name must outlive the object; string literals are used
    // here.
    explicit SavedEnv(const char* name) : name_(name)
    {
        const char* v = std::getenv(name);
        // had_ separates unset from set-to-empty, so the destructor can unset instead of writing
        // an empty value.
        had_ = v != nullptr;
        if (had_)
            value_ = v;
    }
    ~SavedEnv()
    {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }
    // Copies are deleted so two objects never both restore the same variable.
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

// A file in a private temp dir, removed with the fixture. The cases set
// ORBACUS_CONFIG; each leaves it as it found it.
class ConfigFiles : public ::testing::Test {
protected:
    // As a member it is built before SetUp clears the variable and destroyed after TearDown,
    // putting back the value the test found.
    SavedEnv orbConfig_{"ORBACUS_CONFIG"};

    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created directory's path.
        char tmpl[] = "/tmp/qforb-props-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Each test starts without ORBACUS_CONFIG so the outer environment cannot supply a file.
        unsetenv("ORBACUS_CONFIG");
    }
    void TearDown() override {
        for (const std::string& f : files_)
            std::remove(f.c_str());
        // rmdir succeeds only on an empty directory, which is why write records every file in
        // files_.
        rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is returned.
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }

    // Runs readArgs over a copy of args and returns what is left.
    std::vector<std::string> readArgs(OBProperties& props, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        props.readArgs(argc, argv.data());
        // Whatever was removed, argv[argc] must still be null.
        EXPECT_EQ(argv[argc], nullptr);
        // Returns argv[0..argc) as left after the call.
        return std::vector<std::string>(argv.begin(), argv.begin() + argc);
    }

    std::string dir_;
    std::vector<std::string> files_;
};

using Args = std::vector<std::string>;

TEST_F(ConfigFiles, ConfigOptionIsTakenOutWhereverItStands) {
    std::string conf = write("orb.conf", "ooc.service.A=corbaloc::127.0.0.1:1/A\n");
    struct Case {
        Args in;
        Args left;
    } cases[] = {
        {{"prog", "-ORBconfig", conf, "agent.d"}, {"prog", "agent.d"}},
        {{"prog", "agent.d", "-ORBconfig", conf}, {"prog", "agent.d"}},
        {{"prog", "agent.d", "-ORBconfig", conf, "-ORBtraceLevel", "5"},
         {"prog", "agent.d", "-ORBtraceLevel", "5"}},
        {{"prog", "-ORBconfig", conf}, {"prog"}},
    };
    for (const Case& c : cases) {
        OBProperties props;
        EXPECT_EQ(readArgs(props, c.in), c.left);
        ASSERT_NE(props.getProperty("ooc.service.A"), nullptr);
        EXPECT_STREQ(props.getProperty("ooc.service.A"), "corbaloc::127.0.0.1:1/A");
    }
}

TEST_F(ConfigFiles, WithoutConfigOptionArgumentsStayAsTheyAre) {
    OBProperties props;
    Args args = {"prog", "agent.d", "-ORBendPoint", "giop:tcp:127.0.0.1:"};
    EXPECT_EQ(readArgs(props, args), args);
    // With neither -ORBconfig nor ORBACUS_CONFIG, no file is read and no entry exists.
    EXPECT_TRUE(props.entries().empty());
}

TEST_F(ConfigFiles, ConfigOptionWithoutFileNameRaisesInitialize) {
    OBProperties props;
    EXPECT_THROW((readArgs(props, {"prog", "agent.d", "-ORBconfig"})), CORBA::INITIALIZE);
}

TEST_F(ConfigFiles, UnreadableFileRaisesInitialize) {
    OBProperties props;
    EXPECT_THROW((readArgs(props, {"prog", "-ORBconfig", dir_ + "/missing.conf"})),
                 CORBA::INITIALIZE);
    // The environment path fails the same way as the option.
    setenv("ORBACUS_CONFIG", (dir_ + "/missing.conf").c_str(), 1);
    EXPECT_THROW((readArgs(props, {"prog"})), CORBA::INITIALIZE);
}

TEST_F(ConfigFiles, FileLines) {
    std::string conf = write("orb.conf",
                             "# comment\n"
                             "\n"
                             "  ooc.boa.numeric = false  \n"
                             "ooc.service.Dyn=corbaloc::127.0.0.1:5/a=b\r\n"
                             "no equals sign here\n"
                             "=no name\n"
                             "ooc.empty=\n"
                             "ooc.boa.numeric=true\n"
                             "last.line.without.end=1");
    OBProperties props;
    props.readFile(conf.c_str());
    // Comments, blank lines, lines without '=' and lines with an empty name are dropped. Names and
    // values are trimmed, including the \r. Only the first '=' splits, so Dyn keeps a=b. A
    // repeated name keeps its first position with its last value. A final line without a newline
    // still counts.
    std::vector<OBProperties::Entry> want = {
        {"ooc.boa.numeric", "true"},
        {"ooc.service.Dyn", "corbaloc::127.0.0.1:5/a=b"},
        {"ooc.empty", ""},
        {"last.line.without.end", "1"},
    };
    EXPECT_EQ(props.entries(), want);
}

TEST_F(ConfigFiles, EnvironmentNamesTheFileOnlyWithoutConfigOption) {
    std::string fromEnv = write("env.conf", "source=env\nenv.only=1\n");
    std::string fromArg = write("arg.conf", "source=arg\n");
    setenv("ORBACUS_CONFIG", fromEnv.c_str(), 1);

    OBProperties viaEnv;
    readArgs(viaEnv, {"prog", "agent.d"});
    EXPECT_STREQ(viaEnv.getProperty("source"), "env");
    EXPECT_STREQ(viaEnv.getProperty("env.only"), "1");

    OBProperties viaArg;
    readArgs(viaArg, {"prog", "agent.d", "-ORBconfig", fromArg});
    EXPECT_STREQ(viaArg.getProperty("source"), "arg");
    // The option's file replaces the environment's file rather than adding to it, so env.only is
    // absent.
    EXPECT_EQ(viaArg.getProperty("env.only"), nullptr);
}

TEST(OBPropertiesSet, SetAddsOrReplacesAndCopies) {
    OBProperties props;
    std::string value = "first";
    props.setProperty("b", value.c_str());
    props.setProperty("a", "1");
    value = "changed";
    // setProperty stored a copy, so changing the source string did not reach the entry.
    EXPECT_STREQ(props.getProperty("b"), "first");

    props.setProperty("b", "second");
    props.setProperty("c", nullptr);
    // Replacing b keeps its original position, and a null value is stored as an empty string.
    std::vector<OBProperties::Entry> want = {{"b", "second"}, {"a", "1"}, {"c", ""}};
    EXPECT_EQ(props.entries(), want);
    EXPECT_EQ(props.getProperty("missing"), nullptr);
}

TEST(OBPropertiesSet, InitGivesTheOneProcessSet) {
    char prog[] = "prog";
    char* argv[] = {prog, nullptr};
    int argc = 1;
    OBProperties* first = OBProperties::init(argc, argv);
    first->setProperty("k", "v");
    OBProperties* second = OBProperties::init(argc, argv);
    // A second init returns the same object, so a value set through one pointer shows through the
    // other.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second->getProperty("k"), "v");
}

}  // namespace
