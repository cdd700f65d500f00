#ifndef QF_TESTS_CHILD_H
#define QF_TESTS_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A child process for tests, with its stdout and stderr on pipes. Killed
// and reaped when destroyed before it finished.
class Child {
public:
    using Args = std::vector<std::string>;
    // What finish() gives when the child was never started or could not
    // be waited for: never a status a program ends with.
    static constexpr int kLost = -2;

    struct Result {
        // Exit status; 128 + signal when a signal ended it, -1 when it had
        // to be killed at its bound, kLost when it could not be run or
        // waited for.
        int status;
        std::string out;
        std::string err;
        int ms;  // the bound it ran under
        int signal;  // the signal that ended it, else 0

        // Why it failed, for a test's message: its status or the signal
        // that ended it and its standard error, or that it did not finish
        // within its bound.
        std::string report() const;
    };

    // args[0] is the program's path; extraEnv entries ("NAME=value") are
    // added to the environment.
    explicit Child(const Args& args, const Args& extraEnv = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Read until stdout (stderr) holds needle; false after ms or at the end.
    bool waitForOut(const std::string& needle, int ms);
    bool waitForErr(const std::string& needle, int ms);

    // Sends sig (no effect once finished).
    void signal(int sig);

    // Reads both pipes to their end and reaps the child; kills it after ms.
    // Gives the status as Result::status tells it.
    int finish(int ms = 20000);
    // The signal that ended the child, 0 when it exited or still runs.
    int endedBy() const { return signal_; }

    // What was read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Runs args to the end, with extraEnv as the constructor takes it.
    static Result run(const Args& args, int ms = 20000, const Args& extraEnv = {});

    // True when pid is no longer running (gone or a zombie).
    static bool processGone(pid_t pid);

private:
    using Deadline = std::chrono::steady_clock::time_point;
    bool waitFor(int& fd, std::string& text, const std::string& needle, int ms);
    static bool readSome(int& fd, std::string& into, Deadline deadline);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int status_ = -1;
    int signal_ = 0;
    bool reaped_ = false;
    std::string out_;
    std::string err_;
};

#endif
