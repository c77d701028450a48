#include <windows.h>

#include <string>

#include "common/platform/executable_path.hpp"
#include "common/platform/os_error.hpp"

namespace vrel {

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD got = GetModuleFileNameW(nullptr, buffer.data(), capacity);
    if (got == 0) {
      return std::unexpected(
          os_error("find the running executable", static_cast<int>(GetLastError())));
    }
    // A path that filled the whole buffer may have been cut short: try again with more room.
    if (got < capacity) {
      buffer.resize(got);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) {  // the longest path Windows knows
      return std::unexpected(
          os_error("find the running executable", ERROR_INSUFFICIENT_BUFFER));
    }
    buffer.assign(buffer.size() * 2, L'\0');
  }
}

}  // namespace vrel
