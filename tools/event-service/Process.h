// A process held by a descriptor of its own (a pidfd): signals reach the
// process it was opened on or nobody, never one that took its number later.
#ifndef QF_TOOLS_PROCESS_H
#define QF_TOOLS_PROCESS_H

#include <sys/types.h>

class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The process that has number pid now; empty when none has.
    static Process open(pid_t pid);

    bool held() const { return fd_ >= 0; }
    pid_t pid() const { return pid_; }
    // True until the process has ended (a zombie has ended).
    bool running() const;
    // False once the process has ended.
    bool signal(int sig) const;
    // Waits up to ms for the process to end; true once it has.
    bool waitEnd(long ms) const;

private:
    void close();

    int fd_ = -1;
    pid_t pid_ = -1;
};

#endif
