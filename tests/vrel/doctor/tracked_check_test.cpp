// The doctor's tracked-directory check against real seed repositories with linked worktrees, and
// against a stand-in git where git has to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/fs/fs.hpp"
#include "common/git/git.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "support/fake_path.hpp"
#include "support/real_git.hpp"
#include "support/temp_home.hpp"
#include "vrel/doctor.hpp"
#include "vrel/doctor/checks.hpp"

namespace {

using namespace vrel;
using namespace std::chrono_literals;
using vrel::test::write_text;
namespace fs = std::filesystem;

// A finding in comparable form.
struct Finding {
  std::string name;
  std::string detail;
  CheckLevel level;
  bool operator==(const Finding&) const = default;
  friend void PrintTo(const Finding& f, std::ostream* os) {
    *os << "{" << f.name << " | " << f.detail << " | " << static_cast<int>(f.level) << "}";
  }
};

std::vector<Finding> run(bool fix) {
  std::vector<Finding> out;
  for (auto& f : check_tracked(fix)) out.push_back({f.name, f.detail, f.level});
  return out;
}

Finding tracked(std::string detail, CheckLevel level = CheckLevel::Pass) {
  return {"tracked", std::move(detail), level};
}

Finding orphan(const std::string& name) {
  return tracked("orphan worktree at seed/worktrees/" + name + " (run --fix to prune)",
                 CheckLevel::Warn);
}

constexpr const char* kMachine = "box-under-test";

// Real git with a fixed identity and without the user's or the system's configuration; the
// machine name comes from COMPUTERNAME so that perch-based summaries are predictable.
class TrackedTest : public vrel::test::RealGitHome {
 protected:
  TrackedTest() { set("COMPUTERNAME", kMachine); }

  fs::path seed_path() const { return home.path() / "psyches" / "tracked" / "seed"; }
  fs::path record_path(const std::string& id) const {
    return home.path() / "psyches" / "tracked" / "agents" / id / "info.json";
  }
  Finding seed_finding() const { return tracked("seed initialized at " + path_to_text(seed_path())); }
  Finding path_finding(const std::string& id) const {
    return tracked("  path=" + path_to_text(record_path(id)));
  }


  // A linked worktree in <home>/wt/<dir> on a new branch started from main.
  fs::path add_worktree(const std::string& dir, const std::string& branch) {
    const fs::path where = home.path() / "wt" / dir;
    git({"-C", path_to_text(seed_path()), "worktree", "add", "-q", "-b", branch,
         path_to_text(where), "main"});
    return where;
  }

  std::string worktree_listing() {
    return git({"-C", path_to_text(seed_path()), "worktree", "list", "--porcelain"});
  }

  void write_record(const std::string& id, const std::string& last_project_member) {
    write_text(record_path(id), R"({"agent_id":")" + id +
                                    R"(","last_started":"2024-05-01T10:00:00Z",)"
                                    R"("last_machine_name":"desk")" +
                                    last_project_member + "}");
  }
};

TEST_F(TrackedTest, ReportsMissingGitAndMissingSeed) {
  EXPECT_EQ(run(false),
            std::vector<Finding>{tracked("not yet initialized (will auto-init on first commune/signoff)")});
  EXPECT_TRUE(fs::is_directory(home.path() / "psyches" / "tracked"));
  EXPECT_FALSE(fs::exists(seed_path()));

  // Without git nothing else is looked at, not even a seed that is there.
  make_seed();
  vrel::test::FakePath no_git(std::vector<std::string>{});
  const std::vector<Finding> missing = {
      tracked("git missing -- tracked-dir not versioned (commune/signoff still functional)",
              CheckLevel::Fail)};
  EXPECT_EQ(run(false), missing);
  EXPECT_EQ(run(true), missing);
}

TEST_F(TrackedTest, CleanAgentWorktreeWithItsRecord) {
  make_seed();
  add_worktree("agent1", "a-agent1");
  write_record("agent1", R"(,"last_project_name":"site")");

  const std::vector<Finding> expected = {
      seed_finding(),
      {"tracked:agent:agent1", "agent1 → a-agent1 → clean", CheckLevel::Pass},
      tracked("  last_started=2024-05-01T10:00:00Z, last_machine=desk, last_project=site"),
      path_finding("agent1"),
  };
  EXPECT_EQ(run(false), expected);
  EXPECT_EQ(run(true), expected);  // nothing to prune: fix changes nothing
}

// Splits the findings after the seed finding into one group per worktree: its own finding and
// the summary lines that follow it.
std::map<std::string, std::vector<Finding>> by_worktree(const std::vector<Finding>& findings) {
  std::map<std::string, std::vector<Finding>> groups;
  std::vector<Finding>* current = nullptr;
  for (std::size_t i = 1; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (f.name.starts_with("tracked:")) {
      current = &groups[f.name];
    } else if (!current) {
      ADD_FAILURE() << "finding outside any worktree: " << f.detail;
      continue;
    }
    current->push_back(f);
  }
  return groups;
}

TEST_F(TrackedTest, WorktreeStatesAndSummaries) {
  make_seed();
  const fs::path dirty = add_worktree("dirty", "a-dirty");
  for (const char* file : {"one.txt", "two.txt", "three.txt"}) write_text(dirty / file, "x");
  write_record("dirty", R"(,"last_project_name":null)");

  const fs::path busy = add_worktree("busy", "a-busy");
  for (const char* message : {"one", "two"}) {
    git({"-C", path_to_text(busy), "commit", "-q", "--allow-empty", "-m", message});
  }

  // No tracked record, but a perch info file: the path line still names the tracked record.
  add_worktree("perched", "a-perched");
  write_text(home.vrelery() / "perched" / "info.json",
             R"({"started":"S","project_history":[{"name":"old"},"web"]})");

  // A project is not an agent: a record under its name is not looked at.
  add_worktree("site", "p-site");
  write_record("site", R"(,"last_project_name":"x")");

  const auto findings = run(false);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0], seed_finding());

  std::map<std::string, std::vector<Finding>> expected;
  expected["tracked:agent:dirty"] = {
      {"tracked:agent:dirty", "dirty → a-dirty → dirty (3 modified)", CheckLevel::Warn},
      tracked("  last_started=2024-05-01T10:00:00Z, last_machine=desk, last_project=-"),
      path_finding("dirty"),
  };
  expected["tracked:agent:busy"] = {
      {"tracked:agent:busy", "busy → a-busy → 2 local", CheckLevel::Pass},
  };
  expected["tracked:agent:perched"] = {
      {"tracked:agent:perched", "perched → a-perched → clean", CheckLevel::Pass},
      tracked(std::string("  last_started=S, last_machine=") + kMachine + ", last_project=web"),
      path_finding("perched"),
  };
  expected["tracked:project:site"] = {
      {"tracked:project:site", "site → p-site → clean", CheckLevel::Pass},
  };
  EXPECT_EQ(by_worktree(findings), expected);
  EXPECT_EQ(findings.size(), 9u);
}

TEST_F(TrackedTest, OrphansAreReportedAndPrunedOnlyWithFix) {
  make_seed();
  add_worktree("agent1", "a-agent1");
  for (const char* name : {"gone-1", "gone-2"}) {
    fs::remove_all(add_worktree(name, std::string("a-") + name));
  }
  const Finding live = {"tracked:agent:agent1", "agent1 → a-agent1 → clean", CheckLevel::Pass};

  // Git lists the orphans in the order of its administrative directory, which the file system
  // chooses; the findings follow that order, so compare the orphan findings as a set.
  auto check = [&](bool fix, std::size_t size) {
    auto findings = run(fix);
    EXPECT_EQ(findings.size(), size);
    if (findings.size() < 4) return findings;
    EXPECT_EQ(findings[0], seed_finding());
    EXPECT_EQ(findings[1], live);
    std::vector<Finding> orphans(findings.begin() + 2, findings.begin() + 4);
    std::sort(orphans.begin(), orphans.end(),
              [](const Finding& a, const Finding& b) { return a.detail < b.detail; });
    EXPECT_EQ(orphans, (std::vector<Finding>{orphan("gone-1"), orphan("gone-2")}));
    return findings;
  };

  check(false, 4);
  check(false, 4);  // still there: without fix nothing was pruned
  std::string listing = worktree_listing();
  EXPECT_NE(listing.find("gone-1"), std::string::npos);
  EXPECT_NE(listing.find("gone-2"), std::string::npos);

  const auto fixed = check(true, 5);
  ASSERT_EQ(fixed.size(), 5u);
  EXPECT_EQ(fixed[4], tracked("pruned 2 orphan worktree(s)"));
  listing = worktree_listing();
  EXPECT_EQ(listing.find("gone-"), std::string::npos) << listing;
  EXPECT_NE(listing.find("agent1"), std::string::npos) << listing;
  EXPECT_FALSE(fs::exists(seed_path() / "worktrees" / "gone-1"));
  EXPECT_TRUE(fs::exists(seed_path() / "worktrees" / "agent1"));

  EXPECT_EQ(run(true), (std::vector<Finding>{seed_finding(), live}));
}

// The same home, with the stand-in git instead of a real one.
class TrackedStandInTest : public TrackedTest {
 protected:
  bool needs_real_git() const override { return false; }
};

// The stand-in git answers from canned replies; having none for "worktree prune", both the
// survey's dry run and the check's prune fail, so the orphan comes from the listing alone.
TEST_F(TrackedStandInTest, AFailedPruneIsAWarning) {
  vrel::test::FakePath fake;
  const fs::path replies = vrel::test::make_temp_dir("vrel-replies-");
  fake.set("FAKE_GIT_MODE", "replay");
  fake.set("FAKE_GIT_DIR", replies.string());
  write_text(seed_path() / "HEAD", "ref: refs/heads/main\n");
  const std::string seed = path_to_text(seed_path());
  write_text(replies / "worktree-list.out",
             "worktree " + seed + "\nbare\n\n"
             "worktree /w/gone\nbranch refs/heads/a-gone\n"
             "prunable gitdir file points to non-existent location\n");

  const auto without_fix = run(false);
  EXPECT_EQ(without_fix, (std::vector<Finding>{seed_finding(), orphan("gone")}));

  fs::remove(replies / "calls.log");
  const std::vector<Finding> expected = {
      seed_finding(), orphan("gone"),
      tracked("prune failed: git: nonzero exit: fatal: no canned reply for worktree-prune",
              CheckLevel::Warn)};
  EXPECT_EQ(run(true), expected);
  const std::string calls = vrel::test::read_text(replies / "calls.log");
  EXPECT_TRUE(calls.ends_with("-C\t" + seed + "\tworktree\tprune\t--expire=now\n")) << calls;
  fs::remove_all(replies);
}

TEST_F(TrackedTest, DoctorReportsTheTrackedFindingsLast) {
  make_seed();
  add_worktree("agent1", "a-agent1");
  write_record("agent1", "");
  fs::remove_all(add_worktree("gone", "a-gone"));
  ASSERT_TRUE(spool_enqueue("full", "someone", std::string(512001, 'x'), vrelery_dir()));

  const DoctorOutcome outcome = doctor_result(true);
  const auto spool = std::find_if(outcome.checks.begin(), outcome.checks.end(),
                                  [](const DoctorCheck& c) { return c.name == "spool:full"; });
  ASSERT_NE(spool, outcome.checks.end());
  std::vector<Finding> after;
  for (auto it = spool + 1; it != outcome.checks.end(); ++it) {
    const CheckLevel level = it->status == "pass"   ? CheckLevel::Pass
                             : it->status == "warn" ? CheckLevel::Warn
                                                    : CheckLevel::Fail;
    after.push_back({it->name, it->detail, level});
  }
  const std::vector<Finding> expected = {
      seed_finding(),
      {"tracked:agent:agent1", "agent1 → a-agent1 → clean", CheckLevel::Pass},
      tracked("  last_started=2024-05-01T10:00:00Z, last_machine=desk, last_project=-"),
      path_finding("agent1"),
      orphan("gone"),
      tracked("pruned 1 orphan worktree(s)"),
  };
  EXPECT_EQ(after, expected);
  EXPECT_EQ(worktree_listing().find("gone"), std::string::npos);
}

}  // namespace
