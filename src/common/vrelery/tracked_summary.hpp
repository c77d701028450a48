// The last-known facts about a tracked agent, for the doctor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel {

struct TrackedSummary {
  std::string last_started;
  std::string last_machine;
  std::optional<std::string> last_project;
};

// From the agent's tracked record; failing that, from its perch info file read as plain JSON
// (with this machine's name); failing that, nothing. Never reports an error.
std::optional<TrackedSummary> read_tracked_summary(std::string_view id);

}  // namespace vrel
