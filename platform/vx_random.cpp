#include "platform/vx_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace qx::platform {

bool randomBytes(void* buffer, std::size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t const n = ::getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qx::platform
