// The seed repository survey: parsing git's outputs, and surveys of real repositories and of
// canned git replies.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/fs/fs.hpp"
#include "common/git/git.hpp"
#include "common/tracked/seed.hpp"
#include "common/vrelery/home.hpp"
#include "support/fake_path.hpp"
#include "support/real_git.hpp"
#include "support/temp_home.hpp"

namespace vrel {

void PrintTo(const PorcelainEntry& e, std::ostream* os) {
  *os << "{" << e.path << ", " << e.branch.value_or("<none>") << (e.bare ? ", bare" : "")
      << (e.prunable ? ", prunable" : "") << "}";
}

void PrintTo(const TrackedWorktree& w, std::ostream* os) {
  *os << "{kind " << static_cast<int>(w.kind) << ", " << w.name << ", " << w.branch
      << ", status " << static_cast<int>(w.status.kind) << "/" << w.status.count << "}";
}

}  // namespace vrel

namespace {

using namespace vrel;
using namespace std::chrono_literals;
using vrel::test::FakePath;
using StatusKind = WorktreeStatus::Kind;
using SurveyHomeTest = vrel::test::HomeTest;

PorcelainEntry entry(std::string path, std::optional<std::string> branch = std::nullopt,
                     bool bare = false, bool prunable = false) {
  return {std::move(path), std::move(branch), bare, prunable};
}

std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(ParseWorktreeList, ReadsGitsPorcelainBlocks) {
  const std::string listing =
      "worktree /home/u/zut/psyches/tracked/seed\n"
      "bare\n"
      "\n"
      "worktree /home/u/zut/wt/a-one\n"
      "HEAD 8f959a78bedf7f21d6b8f96dbdfb182516c8781a\n"
      "branch refs/heads/a-one\n"
      "\n"
      "worktree /home/u/zut/wt/gone\n"
      "HEAD 8f959a78bedf7f21d6b8f96dbdfb182516c8781a\n"
      "branch refs/heads/a-gone\n"
      "prunable gitdir file points to non-existent location\n"
      "\n"
      "worktree /home/u/zut/wt/det\n"
      "HEAD 8f959a78bedf7f21d6b8f96dbdfb182516c8781a\n"
      "detached\n"
      "\n";
  const std::vector<PorcelainEntry> expected = {
      entry("/home/u/zut/psyches/tracked/seed", std::nullopt, true),
      entry("/home/u/zut/wt/a-one", "refs/heads/a-one"),
      entry("/home/u/zut/wt/gone", "refs/heads/a-gone", false, true),
      entry("/home/u/zut/wt/det"),
  };
  EXPECT_EQ(parse_worktree_list(listing), expected);
  EXPECT_EQ(parse_worktree_list(crlf(listing)), expected);
}

TEST(ParseWorktreeList, HandlesOddBlocks) {
  const struct {
    const char* text;
    std::vector<PorcelainEntry> expected;
  } cases[] = {
      {"", {}},
      {"HEAD abc\ndetached\n", {}},  // no worktree line: no entry
      {"worktree /a\nworktree /b \t\n", {entry("/b")}},
      {"worktree /with space/x\nbranch refs/heads/p-x  \n", {entry("/with space/x", "refs/heads/p-x")}},
      {"worktree /x\nbare   \nprunable\n", {entry("/x", std::nullopt, true, true)}},
      {"worktree /x\nprunabled\nbarely\n", {entry("/x")}},
      {"worktree /a\n\n\n\nworktree /b", {entry("/a"), entry("/b")}},
      {"worktree /a\r\n\r\nworktree /b\r\nbranch refs/heads/a-b\r", {entry("/a"), entry("/b", "refs/heads/a-b")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_worktree_list(c.text), c.expected) << c.text;
}

TEST(ParsePruneDryRun, TakesTheNamesOfRemovingLines) {
  using Names = std::vector<std::string>;
  const struct {
    const char* text;
    Names expected;
  } cases[] = {
      {"Removing worktrees/a-x: gitdir file points to non-existent location", {"a-x"}},
      {"  Removing worktrees/p-y: r\r\nRemoving worktrees/a-x: r\nRemoving worktrees/a-x: r\n",
       {"p-y", "a-x", "a-x"}},
      {"Removing worktrees/a-z", {"a-z"}},
      {"Removing worktrees/name with blank", {"name"}},
      {"Removing worktrees/a-w\u3000reason", {"a-w"}},
      {"Removing seed/worktrees/a-q:x worktrees/other", {"a-q"}},
      {"Removing worktrees/: empty name", {}},
      {"removing worktrees/a-x: lower case", {}},
      {"Would remove worktrees/a-x: other verb", {}},
      {"Removing /tmp/x: no admin directory", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prune_dry_run(c.text), c.expected) << c.text;
}

TEST(ClassifyBranch, KnowsAgentAndProjectBranches) {
  using Kind = std::optional<std::pair<WorktreeKind, std::string>>;
  const struct {
    const char* branch;
    Kind expected;
  } cases[] = {
      {"refs/heads/a-agent1", std::pair{WorktreeKind::Agent, std::string("agent1")}},
      {"refs/heads/p-site", std::pair{WorktreeKind::Project, std::string("site")}},
      {"refs/heads/a-p-x", std::pair{WorktreeKind::Agent, std::string("p-x")}},
      {"refs/heads/p-a-", std::pair{WorktreeKind::Project, std::string("a-")}},
      {"refs/heads/a-", std::nullopt},
      {"refs/heads/p-", std::nullopt},
      {"refs/heads/main", std::nullopt},
      {"a-agent1", std::nullopt},
      {"refs/remotes/origin/a-x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_branch(c.branch), c.expected) << c.branch;
}

// --- surveys against canned git replies -------------------------------------------------

class ReplayTest : public vrel::test::HomeTest {
 protected:
  ReplayTest() {
    path.set("FAKE_GIT_MODE", "replay");
    path.set("FAKE_GIT_DIR", replies.string());
    vrel::test::write_text(seed_dir() / "HEAD", "ref: refs/heads/main\n");
  }
  ~ReplayTest() override { std::filesystem::remove_all(replies); }

  void reply(const std::string& key, const std::string& text) {
    vrel::test::write_text(replies / (key + ".out"), text);
  }

  FakePath path;
  std::filesystem::path replies = vrel::test::make_temp_dir("vrel-replies-");
};

TEST_F(ReplayTest, RunsTheDocumentedCommandsAndMergesOrphans) {
  // No reply for "--version": the probe fails, but not by a spawn failure, so git is present.
  reply("worktree-list",
        "worktree /s/seed\nbare\n\n"
        "worktree /w/gone\nbranch refs/heads/a-gone\nprunable gitdir file points to non-existent location\n\n"
        "worktree /w/one\nbranch refs/heads/a-one\n\n"
        "worktree /w/main\nbranch refs/heads/main\n\n"
        "worktree /w/site\nbranch refs/heads/p-site\n");
  reply("status", "?? new file\r\n\r\n M changed\n");
  reply("worktree-prune",
        "Removing worktrees/old: gitdir file points to non-existent location\n"
        "Removing worktrees/gone: gitdir file points to non-existent location\n");

  const SeedSurvey survey = survey_seed();
  EXPECT_FALSE(survey.git_missing);
  EXPECT_TRUE(survey.initialized);
  const std::vector<TrackedWorktree> expected = {
      {{StatusKind::Clean, 0}, "", "", WorktreeKind::Seed},
      {{StatusKind::Dirty, 2}, "one", "a-one", WorktreeKind::Agent},
      {{StatusKind::Dirty, 2}, "site", "p-site", WorktreeKind::Project},
  };
  EXPECT_EQ(survey.worktrees, expected);
  EXPECT_EQ(survey.orphans, (std::vector<std::string>{"gone", "old"}));

  const std::string seed = path_to_text(seed_dir());
  EXPECT_EQ(vrel::test::read_text(replies / "calls.log"),
            "--version\n"
            "-C\t" + seed + "\tworktree\tlist\t--porcelain\n"
            "-C\t/w/one\tstatus\t--porcelain\n"
            "-C\t/w/site\tstatus\t--porcelain\n"
            "-C\t" + seed + "\tworktree\tprune\t--dry-run\t--verbose\n");
}

TEST_F(ReplayTest, CountsLocalCommitsWhenNothingIsModified) {
  const struct {
    std::optional<std::string> status;  // no reply: the command fails
    std::optional<std::string> count;
    WorktreeStatus expected;
  } cases[] = {
      {"?? a\n?? b\n", std::nullopt, {StatusKind::Dirty, 2}},
      {std::nullopt, "4\n", {StatusKind::Local, 3}},
      {"", "4", {StatusKind::Local, 3}},
      {"", "1", {StatusKind::Clean, 0}},
      {"\n\r\n", "0", {StatusKind::Clean, 0}},
      {std::nullopt, "x12", {StatusKind::Clean, 0}},
      {std::nullopt, std::nullopt, {StatusKind::Clean, 0}},
      {"", " 18446744073709551615 ", {StatusKind::Local, std::numeric_limits<std::uint64_t>::max() - 1}},
      {"", "18446744073709551616", {StatusKind::Clean, 0}},  // too large: not a number
  };
  reply("worktree-list", "worktree /w/one\nbranch refs/heads/a-one\n");
  for (const auto& c : cases) {
    std::filesystem::remove(replies / "status.out");
    std::filesystem::remove(replies / "rev-list.out");
    if (c.status) reply("status", *c.status);
    if (c.count) reply("rev-list", *c.count);
    const SeedSurvey survey = survey_seed();
    ASSERT_EQ(survey.worktrees.size(), 1u);
    EXPECT_EQ(survey.worktrees[0].status, c.expected) << c.status.value_or("<fails>") << " / "
                                                      << c.count.value_or("<fails>");
  }
}

TEST_F(ReplayTest, AFailedListingGivesNoWorktrees) {
  reply("worktree-prune", "Removing worktrees/a-x: gitdir file points to non-existent location\n");
  const SeedSurvey survey = survey_seed();
  EXPECT_TRUE(survey.initialized);
  EXPECT_TRUE(survey.worktrees.empty());
  EXPECT_EQ(survey.orphans, std::vector<std::string>{"a-x"});
}

TEST_F(SurveyHomeTest, SurveyReportsMissingGitWhateverTheSeed) {
  FakePath path(std::vector<std::string>{});
  vrel::test::write_text(seed_dir() / "HEAD", "ref: refs/heads/main\n");
  const SeedSurvey survey = survey_seed();
  EXPECT_TRUE(survey.git_missing);
  EXPECT_FALSE(survey.initialized);
  EXPECT_TRUE(survey.worktrees.empty());
  EXPECT_TRUE(survey.orphans.empty());
}

// --- surveys of real repositories ------------------------------------------------------

using RealGitTest = vrel::test::RealGitHome;

TEST_F(RealGitTest, NoSeedMeansNotInitialized) {
  const SeedSurvey survey = survey_seed();
  EXPECT_FALSE(survey.git_missing);
  EXPECT_FALSE(survey.initialized);
  EXPECT_TRUE(survey.worktrees.empty());
  EXPECT_TRUE(survey.orphans.empty());
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "psyches" / "tracked"));
  EXPECT_FALSE(std::filesystem::exists(seed_dir()));
}

TEST_F(RealGitTest, ABareSeedAloneIsOneSeedEntry) {
  make_seed();
  const SeedSurvey survey = survey_seed();
  EXPECT_TRUE(survey.initialized);
  const std::vector<TrackedWorktree> expected = {{{}, "", "", WorktreeKind::Seed}};
  EXPECT_EQ(survey.worktrees, expected);
  EXPECT_TRUE(survey.orphans.empty());
}

TEST_F(RealGitTest, SurveysAgentAndProjectWorktrees) {
  const std::string seed = make_seed();
  const auto wt = home.path() / "wt";
  auto add = [&](const std::string& dir, std::vector<std::string> how) {
    std::vector<std::string> args = {"-C", seed, "worktree", "add", "-q"};
    args.insert(args.end(), how.begin(), how.end());
    args.push_back(path_to_text(wt / dir));
    args.push_back("main");
    git(args);
    return path_to_text(wt / dir);
  };
  // Directory names sort in creation order, so git lists them in that order either way.
  add("1-clean", {"-b", "a-clean"});
  const auto dirty = add("2-dirty", {"-b", "a-dirty"});
  vrel::test::write_text(wt / "2-dirty" / "one.txt", "1");
  vrel::test::write_text(wt / "2-dirty" / "two.txt", "2");
  const auto local = add("3-local", {"-b", "p-local"});
  for (const char* message : {"one", "two", "three"}) {
    git({"-C", local, "commit", "-q", "--allow-empty", "-m", message});
  }
  add("4-gone", {"-b", "a-gone"});
  std::filesystem::remove_all(wt / "4-gone");
  add("5-detached", {"--detach"});
  add("6-main", {});
  add("7-noname", {"-b", "a-"});

  const SeedSurvey survey = survey_seed();
  EXPECT_FALSE(survey.git_missing);
  EXPECT_TRUE(survey.initialized);
  const std::vector<TrackedWorktree> expected = {
      {{StatusKind::Clean, 0}, "", "", WorktreeKind::Seed},
      {{StatusKind::Clean, 0}, "clean", "a-clean", WorktreeKind::Agent},
      {{StatusKind::Dirty, 2}, "dirty", "a-dirty", WorktreeKind::Agent},
      {{StatusKind::Local, 3}, "local", "p-local", WorktreeKind::Project},
  };
  EXPECT_EQ(survey.worktrees, expected);
  EXPECT_EQ(survey.orphans, std::vector<std::string>{"4-gone"});

  // The survey only looked: the orphan is still there to be pruned.
  const auto listing = git({"-C", seed, "worktree", "list", "--porcelain"});
  EXPECT_NE(listing.find("prunable"), std::string::npos);
}

}  // namespace
