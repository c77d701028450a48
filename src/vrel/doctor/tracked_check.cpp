// The tracked-directory check: git, the seed repository, its worktrees and orphans.
#include <chrono>
#include <string>
#include <vector>

#include "common/fs/fs.hpp"
#include "common/git/git.hpp"
#include "common/tracked/seed.hpp"
#include "common/vrelery/home.hpp"
#include "common/vrelery/tracked_summary.hpp"
#include "vrel/doctor/checks.hpp"

namespace vrel {
namespace {

constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // U+2192 with a blank on each side

std::string status_text(const WorktreeStatus& status) {
  switch (status.kind) {
    case WorktreeStatus::Kind::Clean: return "clean";
    case WorktreeStatus::Kind::Dirty: return "dirty (" + std::to_string(status.count) + " modified)";
    case WorktreeStatus::Kind::Local: return std::to_string(status.count) + " local";
  }
  return "";
}

HealthCheck tracked(std::string detail, CheckLevel level) {
  return {"tracked", std::move(detail), level};
}

}  // namespace

std::vector<HealthCheck> check_tracked(bool fix) {
  const SeedSurvey survey = survey_seed();
  if (survey.git_missing) {
    return {tracked("git missing -- tracked-dir not versioned (commune/signoff still functional)",
                    CheckLevel::Fail)};
  }
  if (!survey.initialized) {
    return {tracked("not yet initialized (will auto-init on first commune/signoff)",
                    CheckLevel::Pass)};
  }

  std::vector<HealthCheck> findings;
  const std::string seed = path_to_text(seed_dir());
  for (const auto& worktree : survey.worktrees) {
    if (worktree.kind == WorktreeKind::Seed) {
      findings.push_back(tracked("seed initialized at " + seed, CheckLevel::Pass));
      continue;
    }
    const bool agent = worktree.kind == WorktreeKind::Agent;
    const CheckLevel level =
        worktree.status.kind == WorktreeStatus::Kind::Dirty ? CheckLevel::Warn : CheckLevel::Pass;
    findings.push_back({std::string("tracked:") + (agent ? "agent" : "project") + ":" + worktree.name,
                        worktree.name + std::string(kArrow) + worktree.branch + std::string(kArrow) +
                            status_text(worktree.status),
                        level});
    if (!agent) continue;
    const auto summary = read_tracked_summary(worktree.name);
    if (!summary) continue;
    findings.push_back(tracked("  last_started=" + summary->last_started +
                                   ", last_machine=" + summary->last_machine +
                                   ", last_project=" + summary->last_project.value_or("-"),
                               CheckLevel::Pass));
    const auto record = tracked_info_path(worktree.name);
    findings.push_back(
        tracked("  path=" + (record ? path_to_text(*record) : std::string()), CheckLevel::Pass));
  }

  for (const auto& orphan : survey.orphans) {
    findings.push_back(tracked("orphan worktree at seed/worktrees/" + orphan + " (run --fix to prune)",
                               CheckLevel::Warn));
  }
  if (fix && !survey.orphans.empty()) {
    const auto pruned =
        run_git({"-C", seed, "worktree", "prune", "--expire=now"}, std::nullopt, kGitTimeLimit);
    if (pruned) {
      findings.push_back(tracked("pruned " + std::to_string(survey.orphans.size()) +
                                     " orphan worktree(s)",
                                 CheckLevel::Pass));
    } else {
      findings.push_back(tracked("prune failed: " + to_text(pruned.error()), CheckLevel::Warn));
    }
  }
  return findings;
}

}  // namespace vrel
