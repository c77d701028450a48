#include "vrel/liveness.hpp"

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/types/info_json.hpp"

namespace vrel {

std::optional<bool> recorded_process_alive(const std::filesystem::path& perch) {
  const auto pid = read_info_pid(perch);
  if (!pid) return std::nullopt;
  if (process_alive(*pid)) return true;
  const auto parent = read_info_parent_pid(perch);
  return parent && process_alive(*parent);
}

bool agent_running(const std::filesystem::path& perch) {
  if (!path_exists(perch / "ready")) return false;
  return recorded_process_alive(perch).value_or(true);
}

}  // namespace vrel
