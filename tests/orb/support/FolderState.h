#ifndef QF_TESTS_FOLDERSTATE_H
#define QF_TESTS_FOLDERSTATE_H

#include <sys/types.h>

#include <set>
#include <string>

// What a test sees of a folder and its files, without following a last
// symbolic link: what the tool left there, and who holds its locks.
struct FolderState {
    static bool exists(const std::string& path);
    // The names in dir, empty when it cannot be read.
    static std::set<std::string> entries(const std::string& dir);
    // The process that holds a POSIX lock on file, -1 when none does.
    static pid_t lockHolder(const std::string& file);
};

#endif
