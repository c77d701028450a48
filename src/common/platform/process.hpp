// Whether a recorded process is alive, ending one, and sleeping.
//
// Process identifiers are unsigned 32-bit numbers as recorded on disk. No handle is kept beyond
// one call. On POSIX, identifier 0 and identifiers above 2^31-1 never reach kill(): those would
// address a process group or every process.
#pragma once

#include <chrono>
#include <cstdint>

namespace vrel {

// True when a process with this identifier exists and may be queried.
bool process_alive(std::uint32_t pid);

// Ends the process forcibly, without waiting; failures are not reported.
void terminate_process(std::uint32_t pid);

// The identifier of the calling process.
std::uint32_t current_process_id();

// Suspends the calling thread for at least `duration`.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace vrel
