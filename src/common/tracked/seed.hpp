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
};

struct TrackedWorktree {
  WorktreeStatus status;
  std::string name;    // agent identifier or project name; empty for the seed
  std::string branch;  // without "refs/heads/"; empty for the seed
  WorktreeKind kind;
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
};

SeedSurvey survey_seed();
std::vector<PorcelainEntry> parse_worktree_list(std::string_view text);
std::vector<std::string> parse_prune_dry_run(std::string_view text);
std::optional<std::pair<WorktreeKind, std::string>> classify_branch(std::string_view branch);

}  // namespace vrel
