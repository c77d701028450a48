// Reading of the history entries shared by the perch info file and the tracked record.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "common/types/info_json.hpp"
#include "common/types/tracked_info.hpp"

namespace vrel {

// One entry of `project_history`: an object with the texts `name`, `branch`, `first_seen` and
// `last_seen`, other keys skipped. Nothing when it is not such an object.
std::optional<ProjectHistoryEntry> project_history_entry(const nlohmann::json& value);

// One entry of `machine_history`: an object with the texts `name`, `first_seen` and `last_seen`,
// other keys skipped. Nothing when it is not such an object.
std::optional<MachineHistoryEntry> machine_history_entry(const nlohmann::json& value);

}  // namespace vrel
