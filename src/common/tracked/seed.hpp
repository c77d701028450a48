// The seed repository of the tracked directory and its agent and project worktrees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrel {

enum class WorktreeKind { Agent = 0, Project = 1, Seed = 2 };

struct WorktreeStatus {
  enum class Kind { Clean, Dirty, Local };
  Kind kind = Kind::Clean;
  std::uint64_t count = 0;  // modified entries (Dirty) or local commits (Local)
  bool operator==(const WorktreeStatus&) const = default;
};

struct TrackedWorktree {
  WorktreeStatus status;
  std::string name;    // agent identifier or project name; empty for the seed
  std::string branch;  // without "refs/heads/"; empty for the seed
  WorktreeKind kind;
  bool operator==(const TrackedWorktree&) const = default;
};

struct SeedSurvey {
  std::vector<TrackedWorktree> worktrees;
  std::vector<std::string> orphans;
  bool initialized = false;
  bool git_missing = false;
};

struct PorcelainEntry {
  std::string path;
  std::optional<std::string> branch;
  bool bare = false;
  bool prunable = false;
  bool operator==(const PorcelainEntry&) const = default;
};

// Whether git runs, whether the seed exists (its HEAD file), and the state of every agent and
// project worktree plus the orphaned ones. Every git command gets 500 ms; a failed command
// counts as empty output, so the survey itself never fails. Reads only.
SeedSurvey survey_seed();

// The blocks of `git worktree list --porcelain` (either line end); a block without a
// "worktree" line gives no entry.
std::vector<PorcelainEntry> parse_worktree_list(std::string_view text);

// The worktree names of the "Removing worktrees/<name>: <reason>" lines of
// `git worktree prune --dry-run --verbose`, in order, repeats kept.
std::vector<std::string> parse_prune_dry_run(std::string_view text);

// refs/heads/a-<name> is an agent's worktree, refs/heads/p-<name> a project's; anything else,
// or an empty name, is nobody's.
std::optional<std::pair<WorktreeKind, std::string>> classify_branch(std::string_view branch);

}  // namespace vrel
