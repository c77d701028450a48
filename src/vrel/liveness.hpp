// Whether the processes recorded in a perch's info file are alive.
#pragma once

#include <filesystem>
#include <optional>

namespace vrel {

// Nothing when the info file gives no numeric pid; otherwise whether the pid, or failing that
// the parent pid, names a live process.
std::optional<bool> recorded_process_alive(const std::filesystem::path& perch);

// An agent counts as running when its ready marker exists and its recorded processes do not say
// otherwise: no numeric pid, a live pid, or a live parent pid.
bool agent_running(const std::filesystem::path& perch);

}  // namespace vrel
