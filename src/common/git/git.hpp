// Running git with a time limit, and the machine's name.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vrel {

// The time limit of every git command the library runs: git's read-only commands on a local
// repository finish well within it.
inline constexpr std::chrono::milliseconds kGitTimeLimit{500};

struct GitError {
  enum class Kind { SpawnFailed, TimedOut, NonzeroExit, Io };
  Kind kind;
  std::string detail;  // NonzeroExit: git's standard error, untrimmed; Io: the system's error
};

// "git: spawn failed (binary missing?)", "git: timed out", "git: nonzero exit: <trimmed
// stderr>", "git: io error: <error>".
std::string to_text(const GitError& error);

// Runs "git" (found on the search path) with `args`, never through a shell. Gives its standard
// output decoded as UTF-8 (invalid bytes as U+FFFD) and trimmed, or the failure. A child still
// running after `limit` is terminated and the run reports TimedOut.
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             const std::optional<std::string>& input,
                                             std::chrono::milliseconds limit);

// COMPUTERNAME when set and not empty, else the trimmed output of the "hostname" program, else
// "unknown".
std::string host_name();

}  // namespace vrel
