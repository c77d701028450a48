// The tracked agent history record `psyches/tracked/agents/<id>/info.json`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/info_json.hpp"

namespace vrel {

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
};

// Parses the text of a tracked record, or nothing when it breaks the reading rules.
std::optional<TrackedAgentInfo> parse_tracked_info(std::string_view text);

}  // namespace vrel
