// Whether a recorded process is alive, ending one, and sleeping.
//
// Process identifiers are unsigned 32-bit numbers as recorded on disk. No handle is kept beyond
// one call. On POSIX, identifier 0 and identifiers above 2^31-1 never reach kill(): those would
// address a process group or every process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrel {

// True when a process with this identifier exists and may be queried.
bool process_alive(std::uint32_t pid);

// Ends the process forcibly, without waiting; failures are not reported.
void terminate_process(std::uint32_t pid);

// The identifier of the calling process.
std::uint32_t current_process_id();

// The identifier of the process that started `pid`, when the system can tell (Linux: /proc;
// Windows: a process snapshot); nothing when `pid` names no process or its parent is unknown.
// The parent may have ended since: the number is the one the system recorded.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// The arguments another process was started with, its program first (Linux: /proc; Windows:
// its command line split by the system's rules), as UTF-8 with invalid sequences replaced;
// nothing when `pid` names no process, the system cannot tell (other POSIX systems) or the
// process may not be asked.
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

// Suspends the calling thread for at least `duration`.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace vrel
