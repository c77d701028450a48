#include "common/tracked/seed.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/fs/fs.hpp"
#include "common/git/git.hpp"
#include "common/text/lines.hpp"
#include "common/text/utf8.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

constexpr std::string_view kHeads = "refs/heads/";

// Output of a git command, or the empty text when the run failed in any way.
std::string git_output(const std::vector<std::string>& args) {
  auto output = run_git(args, std::nullopt, kGitTimeLimit);
  return output ? std::move(*output) : std::string();
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The length in bytes of the white-space character at `at`, or 0 when there is none. White
// space is what trim_unicode removes; the shortest prefix it wholly removes is one character.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  for (std::size_t length = 1; length <= 4 && at + length <= text.size(); ++length) {
    if (trim_unicode(text.substr(at, length)).empty()) return length;
  }
  return 0;
}

// The last component of a worktree path as git printed it; none for a path ending in a root
// or in "..".
std::optional<std::string> last_component(std::string_view path_text) {
  fs::path path = path_from_utf8(path_text);
  if (!path.has_filename()) path = path.parent_path();  // a trailing separator
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path_to_text(name);
}

std::uint64_t count_nonempty_lines(std::string_view text) {
  std::uint64_t count = 0;
  for (const auto line : split_lines(text)) {
    if (!line.empty()) ++count;
  }
  return count;
}

std::uint64_t parse_count(std::string_view text) {
  const std::string_view digits = trim_unicode(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

WorktreeStatus status_of(const std::string& worktree) {
  const std::uint64_t modified =
      count_nonempty_lines(git_output({"-C", worktree, "status", "--porcelain"}));
  if (modified > 0) return {WorktreeStatus::Kind::Dirty, modified};
  // The first commit of a branch is the one it was made from; the rest were made there.
  const std::uint64_t commits = parse_count(git_output({"-C", worktree, "rev-list", "--count", "HEAD"}));
  const std::uint64_t local = commits > 0 ? commits - 1 : 0;
  if (local > 0) return {WorktreeStatus::Kind::Local, local};
  return {WorktreeStatus::Kind::Clean, 0};
}

}  // namespace

std::vector<PorcelainEntry> parse_worktree_list(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }

  std::vector<PorcelainEntry> entries;
  std::string_view rest = normalized;
  for (;;) {
    const std::size_t end = rest.find("\n\n");
    const std::string_view block = rest.substr(0, end);
    std::optional<std::string> path;
    PorcelainEntry entry;
    for (const auto raw : split_lines(block)) {
      const std::string_view line = trim_end(raw);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        path = std::string(line.substr(9));
      } else if (line.starts_with("branch ")) {
        entry.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        entry.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        entry.prunable = true;
      }
    }
    if (path) {
      entry.path = std::move(*path);
      entries.push_back(std::move(entry));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return entries;
}

std::vector<std::string> parse_prune_dry_run(std::string_view text) {
  std::vector<std::string> names;
  for (const auto raw : split_lines(text)) {
    const std::string_view line = trim_unicode(raw);
    const std::size_t marker = line.find("worktrees/");
    if (!line.starts_with("Removing") || marker == std::string_view::npos) continue;
    const std::string_view after = line.substr(marker + 10);
    std::size_t end = 0;
    while (end < after.size() && after[end] != ':' && white_space_at(after, end) == 0) ++end;
    if (end > 0) names.emplace_back(after.substr(0, end));
  }
  return names;
}

std::optional<std::pair<WorktreeKind, std::string>> classify_branch(std::string_view branch) {
  if (!branch.starts_with(kHeads)) return std::nullopt;
  const std::string_view rest = branch.substr(kHeads.size());
  if (rest.starts_with("a-")) {
    if (rest.size() == 2) return std::nullopt;
    return std::pair{WorktreeKind::Agent, std::string(rest.substr(2))};
  }
  if (rest.starts_with("p-") && rest.size() > 2) {
    return std::pair{WorktreeKind::Project, std::string(rest.substr(2))};
  }
  return std::nullopt;
}

SeedSurvey survey_seed() {
  SeedSurvey survey;
  const auto probe = run_git({"--version"}, std::nullopt, kGitTimeLimit);
  if (!probe && probe.error().kind == GitError::Kind::SpawnFailed) {
    survey.git_missing = true;
    return survey;
  }

  const fs::path seed = seed_dir();
  if (!path_exists(seed / "HEAD")) return survey;
  survey.initialized = true;
  const std::string seed_text = path_to_text(seed);

  for (const auto& entry :
       parse_worktree_list(git_output({"-C", seed_text, "worktree", "list", "--porcelain"}))) {
    if (entry.bare) {
      survey.worktrees.push_back({{}, {}, {}, WorktreeKind::Seed});
    } else if (entry.prunable) {
      if (auto name = last_component(entry.path)) survey.orphans.push_back(std::move(*name));
    } else if (entry.branch) {
      auto kind_and_name = classify_branch(*entry.branch);
      if (!kind_and_name) continue;
      std::string_view short_branch = *entry.branch;
      if (short_branch.starts_with(kHeads)) short_branch.remove_prefix(kHeads.size());
      survey.worktrees.push_back({status_of(entry.path), std::move(kind_and_name->second),
                                  std::string(short_branch), kind_and_name->first});
    }
    // A detached worktree has no branch, hence no owner: skipped.
  }

  for (auto& name : parse_prune_dry_run(
           git_output({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"}))) {
    if (std::find(survey.orphans.begin(), survey.orphans.end(), name) == survey.orphans.end()) {
      survey.orphans.push_back(std::move(name));
    }
  }
  return survey;
}

}  // namespace vrel
