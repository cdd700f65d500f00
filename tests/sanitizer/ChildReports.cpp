// Linked into every test binary of the sanitizer build. The programs a test
// starts write their AddressSanitizer and LeakSanitizer reports into a folder
// of the test's own, and any report found there fails the test: a program
// stopped by a signal, or whose status the test does not look at, would
// otherwise leave its report unread. The test process keeps the options it
// started with, since they are read once at start-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class ChildReports : public testing::Environment {
public:
  void SetUp() override {
    const std::string base = std::string(QF_BINARY_DIR) + "/sanitizer-reports";
    std::error_code ec;
    fs::create_directories(base, ec);
    std::string tmpl = base + "/XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "cannot make a folder in " << base;
      return;
    }
    dir_ = tmpl;
    const char* old = getenv("ASAN_OPTIONS");
    std::string options = old && *old ? std::string(old) + ":" : "";
    options += "log_path=" + dir_ + "/report";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }

  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir_, ec)) {
      std::ifstream in(f.path());
      std::ostringstream text;
      text << in.rdbuf();
      if (!text.str().empty())
        ADD_FAILURE() << "sanitizer report of a started program (" << f.path().filename().string()
                      << "):\n"
                      << text.str();
    }
    fs::remove_all(dir_, ec);
  }

private:
  std::string dir_;
};

[[maybe_unused]] testing::Environment* const childReports =
    testing::AddGlobalTestEnvironment(new ChildReports);

}  // namespace
