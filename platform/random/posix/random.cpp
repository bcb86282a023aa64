// The system's generator on Linux: getrandom, which blocks only until the
// kernel's pool is first seeded at boot.
#include <sys/random.h>

#include <cerrno>

#include "platform/random/random.h"

namespace quenlor::platform {

bool SystemRandom(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quenlor::platform
