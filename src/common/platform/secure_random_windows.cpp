#include <windows.h>

#include <bcrypt.h>

#include "common/platform/os_error.hpp"
#include "common/platform/secure_random.hpp"

namespace vrel {

Result<std::string> secure_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  const NTSTATUS status =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                      static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return make_error("cannot read random bytes (BCryptGenRandom failed)");
  return bytes;
}

}  // namespace vrel
