// Preloaded into omniEvents by event-service: the service holds a write lock
// on the lock file of its folder (QF_EVENT_SERVICE_LOCK) for as long as it
// lives. The kernel drops the lock when the process ends, so the holder of
// the lock is the folder's service, found without trusting a pid file and
// without scanning the host's processes; a second service on the same
// folder ends at once instead of sharing its state.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void holdServiceLock() {
  const char* path = std::getenv("QF_EVENT_SERVICE_LOCK");
  if (!path || !*path) return;
  // Kept open for the life of the process; closed on exec, which takes a
  // new image that locks again.
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "event-service: cannot open %s: %s\n", path, std::strerror(errno));
    _exit(1);
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    const int error = errno;
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK)
      std::fprintf(stderr, "event-service: an event service already runs on %s (process %ld)\n",
                   path, static_cast<long>(held.l_pid));
    else
      std::fprintf(stderr, "event-service: cannot lock %s: %s\n", path, std::strerror(error));
    _exit(1);
  }
}

}  // namespace
