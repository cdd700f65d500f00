// lock-holder FILE
// Prints the pid of the process that holds a lock on FILE: event-service's
// way to find the omniEvents of a folder (it locks the folder's lock file
// for as long as it runs). The kernel answers, so the cost does not depend
// on how many processes the host runs, and a pid is never stale.
// Status 0 with the pid on stdout; 1 when nobody holds a lock (also when
// FILE does not exist); 2 with a line on stderr when FILE cannot be asked.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock-holder FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 1;
    std::fprintf(stderr, "lock-holder: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  // Asking for a write lock over the whole file reports any lock on it.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &lock) != 0) {
    std::fprintf(stderr, "lock-holder: cannot ask %s: %s\n", argv[1], std::strerror(errno));
    close(fd);
    return 2;
  }
  close(fd);
  if (lock.l_type == F_UNLCK || lock.l_pid <= 0) return 1;
  std::printf("%ld\n", static_cast<long>(lock.l_pid));
  return 0;
}
