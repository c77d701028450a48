#include "vrel/liveness.hpp"

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"

namespace vrel {
namespace {

bool alive(std::optional<std::uint32_t> pid) { return pid && process_alive(*pid); }

}  // namespace

std::optional<bool> recorded_process_alive(const std::optional<InfoJson>& info) {
  if (!info) return std::nullopt;
  const auto pid = numeric_pid(*info);
  if (!pid) return std::nullopt;
  return process_alive(*pid) || alive(info->parent_pid);
}

bool any_recorded_process_alive(const std::optional<InfoJson>& info) {
  return info && (alive(numeric_pid(*info)) || alive(info->parent_pid));
}

bool agent_running(const std::filesystem::path& perch, const std::optional<InfoJson>& info) {
  if (!path_exists(perch / kReadyMarker)) return false;
  return recorded_process_alive(info).value_or(true);
}

bool agent_running(const std::filesystem::path& perch) {
  if (!path_exists(perch / kReadyMarker)) return false;
  return recorded_process_alive(read_info(perch)).value_or(true);
}

}  // namespace vrel
