// Whether an agent counts as running, from its ready marker and the processes its info file
// records.
#pragma once

#include <filesystem>
#include <optional>

#include "common/types/info_json.hpp"

namespace vrel {

// Nothing when the record is absent or gives no numeric pid; otherwise whether the pid, or
// failing that the parent pid, names a live process.
std::optional<bool> recorded_process_alive(const std::optional<InfoJson>& info);

// True when the numeric pid or the parent pid of the record names a live process (a text pid
// counts as no pid).
bool any_recorded_process_alive(const std::optional<InfoJson>& info);

// An agent counts as running when its ready marker exists and its recorded processes do not say
// otherwise: no numeric pid, a live pid, or a live parent pid. `info` is the perch's record as
// the caller already read it.
bool agent_running(const std::filesystem::path& perch, const std::optional<InfoJson>& info);

// The same, reading the info file only when the ready marker exists.
bool agent_running(const std::filesystem::path& perch);

}  // namespace vrel
