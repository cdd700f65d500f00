#ifndef QF_TESTS_WAITUNTIL_H
#define QF_TESTS_WAITUNTIL_H

#include <chrono>
#include <functional>
#include <thread>

// Polls done every 50 ms for up to ms; true as soon as it holds. A bound
// that only a failing run reaches, never a time a test asserts.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

#endif
