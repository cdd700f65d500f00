/*
 * Starts rtpd-sim as a child process for one test. The child gets a fresh temp directory holding
 * the given units text and its log, the fixed options --port 0 and --timeout 60, then the caller's
 * options. The constructor blocks until the child's first line on standard output and reads the
 * port from a "PORT " line. port() stays 0 if the directory, the pipe or that line fails. lines()
 * rereads the log on each call. The destructor sends SIGTERM, reaps the child and deletes the
 * files.
 */
#ifndef QF_TESTS_SIM_PROCESS_H
#define QF_TESTS_SIM_PROCESS_H

// Runs rtpd-sim for one test: a private temp dir with the units file and the
// command log, the port the simulator picked, and SIGTERM plus clean-up at
// the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class SimProcess {
public:
    SimProcess(const std::string& units, std::vector<std::string> options)
    {
        // mkdtemp rewrites the XXXXXX in place, so this must be a writable array. If it fails,
        // dir_ stays empty and pid_ stays -1, and the destructor does nothing.
        char dir[] = "/tmp/rtpd_sim_test_XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        std::ofstream(dir_ + "/units") << units;
        std::vector<std::string> args = {RTPD_SIM, "--units", dir_ + "/units", "--log", dir_ + "/log",
                                         "--port", "0", "--timeout", "60"};
        args.insert(args.end(), options.begin(), options.end());
        int out[2];
        // Both pipe ends are close-on-exec. dup2 onto fd 1 clears that flag for the copy, so the
        // simulator inherits only its standard output.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // This is reached only when execv fails. _exit ends the child without running the
            // parent's destructors or flushing its buffers.
            _exit(127);
        }
        // The parent closes its copy of the write end, so read sees end-of-file when the child
        // exits before writing a newline.
        close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        // The line is read byte by byte and stops at the newline, at end-of-file, or after 60 s
        // with no byte. Later output is left unread.
        while (poll(&p, 1, 60000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (line.rfind("PORT ", 0) == 0)
            port_ = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
    }

    ~SimProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaping waits for the SIGTERM to take effect, so the child is gone before its files
            // are removed.
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            std::remove((dir_ + "/units").c_str());
            std::remove((dir_ + "/log").c_str());
            // rmdir removes only an empty directory, so the two known files go first.
            rmdir(dir_.c_str());
        }
    }

    unsigned short port() const { return port_; }

    // Log lines that start with prefix ("command", "connect", "break", ...).
    std::vector<std::string> lines(const std::string& prefix) const
    {
        std::vector<std::string> found;
        std::ifstream in(dir_ + "/log");
        // This is a starts-with test on each log line.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

#endif
