#include <cerrno>

#include <sys/random.h>

#include "common/platform/os_error.hpp"
#include "common/platform/secure_random.hpp"

namespace vrel {

Result<std::string> secure_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot read random bytes", errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace vrel
