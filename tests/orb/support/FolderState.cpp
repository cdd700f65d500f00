/*
 * Looks at paths with lstat and directory listing, and asks the kernel which process holds a lock
 * on a file.
 */
#include "FolderState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

bool FolderState::exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> FolderState::entries(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

// F_GETLK with a write lock over the whole file (start and length 0) reports a lock that conflicts
// with it; locks of this process never conflict, so they read as none.
pid_t FolderState::lockHolder(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    const bool asked = fcntl(fd, F_GETLK, &lk) == 0;
    close(fd);
    return asked && lk.l_type != F_UNLCK ? lk.l_pid : -1;
}
