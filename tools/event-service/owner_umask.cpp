// Preloaded into omniEvents by event-service with the loopback bind:
// omniEvents sets its umask to 0, so the state file that a restart reloads
// would be writable by every local user. The mask it asks for is widened
// to keep group and others out of whatever it creates.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

using UmaskFn = mode_t (*)(mode_t);

UmaskFn realUmask() {
  static const UmaskFn real = reinterpret_cast<UmaskFn>(dlsym(RTLD_NEXT, "umask"));
  return real;
}

}  // namespace

extern "C" mode_t umask(mode_t mask) noexcept {
  const UmaskFn real = realUmask();
  if (!real) return 077;
  return real(mask | 077);
}
