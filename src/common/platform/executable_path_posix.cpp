#include "common/platform/executable_path.hpp"

#include <system_error>

#include "common/platform/os_error.hpp"

namespace vrel {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error("find the running executable", ec, "/proc/self/exe"));
  return path;
}

}  // namespace vrel
