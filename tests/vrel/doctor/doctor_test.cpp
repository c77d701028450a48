// The doctor: each check's findings and texts, the repairs, and the order of the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/spool/spool.hpp"
#include "common/sqlite/sqlite.hpp"
#include "support/fake_path.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "support/test_listener.hpp"
#include "vrel/doctor.hpp"
#include "vrel/doctor/checks.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

// The names in report order, duplicates kept, so comparing the whole vector pins both which
// findings appear and their sequence.
std::vector<std::string> names(const DoctorOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& check : outcome.checks) out.push_back(check.name);
  return out;
}

// Compares with EXPECT, so one call shows every field that differs and the calling test goes on to
// its next finding. The level's failure message adds the name and detail, since the bare enum
// value would not tell which finding is wrong.
void expect_finding(const HealthCheck& finding, const std::string& name, const std::string& detail,
                    CheckLevel level) {
  EXPECT_EQ(finding.name, name);
  EXPECT_EQ(finding.detail, detail);
  EXPECT_EQ(finding.level, level) << finding.name << ": " << finding.detail;
}

class DoctorTest : public HomeTest {
 protected:
  // Both variables are cleared because the shell that runs the tests may have them set, and the
  // environment check would then pass where a test counts on its warning.
  DoctorTest() {
    set_env("VREL", std::nullopt);
    set_env("LIVE", std::nullopt);
  }
  fs::path vrelery = home.vrelery();
  fs::path status = home.path() / "status";

  // Fills a perch's spool with `count` messages whose bodies add up to `chars` characters.
  void fill_spool(const std::string& id, int count, std::int64_t chars) {
    ASSERT_TRUE(spool_stats(id, vrelery));  // creates the spool and its table
    auto db = sqlite::open_database(vrelery / id / "spool.db");
    ASSERT_TRUE(db);
    // One transaction for the whole batch: a failed insert leaves no partly filled spool behind,
    // and SQLite does not have to commit each of the rows separately.
    ASSERT_TRUE(db->exec("BEGIN"));
    for (int i = 0; i < count; ++i) {
      // The remainder goes to the first rows, one character each, so the total is exact. 512001
      // characters over 5 messages make one body of 102401 and four of 102400. With 10 over 101,
      // ten bodies hold one character and 91 are empty. `count` must be above zero.
      const std::int64_t share = chars / count + (i < chars % count ? 1 : 0);
      auto insert = db->prepare(
          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', ?1, 0)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_text(1, std::string(static_cast<std::size_t>(share), 'x')));
      ASSERT_TRUE(insert->step());
    }
    ASSERT_TRUE(db->exec("COMMIT"));
  }
};

TEST_F(DoctorTest, EmptyHomeReportsEveryCheckInOrder) {
  FakePath path;  // a git that runs (the stand-in), so the tracked check looks for the seed
  // The layout is judged before the later checks run. The first report therefore misses all five
  // directories, although three of them exist by the time the call returns.
  const auto first = doctor_result(false);
  EXPECT_EQ(names(first), (std::vector<std::string>{"zut layout", "env vars", "stale perches",
                                                    "registry", "pid files", "spool capacity",
                                                    "tracked"}));
  // Fatal, unlike the comparison of names above, because the lines below index up to element 6.
  ASSERT_EQ(first.checks.size(), 7u);
  EXPECT_EQ(first.checks[0].status, "fail");
  EXPECT_EQ(first.checks[0].detail, "missing: vrelery, psyches/tracked, pulses, status, logs_latest");
  EXPECT_EQ(first.checks[1].status, "warn");
  EXPECT_EQ(first.checks[2].detail, "0 active, 0 stale");
  EXPECT_EQ(first.checks[3].detail, "no registry database (normal if never used TCP)");
  EXPECT_EQ(first.checks[4].detail, "0 wrapper pid files, all alive");
  EXPECT_EQ(first.checks[5].detail, "all spools within limits");
  EXPECT_EQ(first.checks[6].detail, "not yet initialized (will auto-init on first commune/signoff)");
  // The layout fails and the unset variables warn; the other five pass, since an absent registry,
  // no pid files and an uninitialized tracked directory are normal in a new home.
  EXPECT_EQ(first.pass_count, 5u);
  EXPECT_EQ(first.warn_count, 1u);
  EXPECT_EQ(first.fail_count, 1u);

  // Running the doctor without repairs still has side effects: the first call left vrelery,
  // psyches/tracked and status behind, so only the two directories it does not create are missing
  // now.
  const auto second = doctor_result(false);
  EXPECT_EQ(second.checks[0].detail, "missing: pulses, logs_latest");
}

TEST_F(DoctorTest, LayoutCountsAnyKindOfObjectAsPresent) {
  for (const char* dir : {"vrelery", "psyches/tracked", "status", "logs_latest"}) {
    fs::create_directories(home.path() / dir);
  }
  // `pulses` is a file where the others are directories. The check asks only whether the path
  // exists, not what kind of object it is.
  write_text(home.path() / "pulses", "a plain file");
  expect_finding(check_layout(), "zut layout",
                 "all subdirectories present at " + home.path().string(), CheckLevel::Pass);
}

TEST_F(DoctorTest, EnvironmentVariablesOnlyNeedToBePresent) {
  const struct {
    std::optional<std::string> vrel, live;
    const char* detail;
    CheckLevel level;
  } cases[] = {
      {"a", "b", "$VREL and $LIVE both set", CheckLevel::Pass},
      {"", "", "$VREL and $LIVE both set", CheckLevel::Pass},
      {"a", std::nullopt,
       "missing: $LIVE (restart Claude Code to re-run the SessionStart hook)", CheckLevel::Warn},
      {std::nullopt, "b",
       "missing: $VREL (restart Claude Code to re-run the SessionStart hook)", CheckLevel::Warn},
      {std::nullopt, std::nullopt,
       "missing: $VREL, $LIVE (restart Claude Code to re-run the SessionStart hook)",
       CheckLevel::Warn},
  };
  // Both variables are set or cleared anew for each row, so no row depends on the one before. The
  // row of two empty strings passes: set but empty counts as set.
  for (const auto& c : cases) {
    set_env("VREL", c.vrel);
    set_env("LIVE", c.live);
    expect_finding(check_env_vars(), "env vars", c.detail, c.level);
  }
}

TEST_F(DoctorTest, DeadWrapperPidFilesAreReportedAndRemovedOnFix) {
  // Stays alive until the test ends, so its pid file must survive the repair and still be counted
  // in the last check.
  SleepingChild wrapper;
  const std::string dead = std::to_string(dead_pid());
  // The contents probe the parsing. Surrounding whitespace and a leading plus sign are accepted.
  // Text, a negative number and 4294967296, which is 2^32 and too large for 32 bits, name no
  // process: those files are neither reported nor counted. `other.pid` holds a dead pid but lacks
  // the wrapper prefix, so it is ignored.
  write_text(status / ".psyche-wrapper-live.pid", " " + std::to_string(wrapper.pid()) + "\n");
  write_text(status / ".psyche-wrapper-dead.pid", dead);
  write_text(status / ".psyche-wrapper-.pid", "+" + dead);
  write_text(status / ".psyche-wrapper-abc.pid", "abc");
  write_text(status / ".psyche-wrapper-neg.pid", "-5");
  write_text(status / ".psyche-wrapper-big.pid", "4294967296");
  write_text(status / "other.pid", dead);

  auto findings = check_pid_files(false);
  ASSERT_EQ(findings.size(), 2u);
  // Directory iteration has no fixed order, so the findings are sorted before they are indexed.
  std::sort(findings.begin(), findings.end(),
            [](const HealthCheck& a, const HealthCheck& b) { return a.name < b.name; });
  expect_finding(findings[0], "pid:.psyche-wrapper-.pid", "dead pid " + dead, CheckLevel::Warn);
  expect_finding(findings[1], "pid:.psyche-wrapper-dead.pid", "dead pid " + dead, CheckLevel::Warn);

  findings = check_pid_files(true);
  ASSERT_EQ(findings.size(), 2u);
  // No sorting is needed here: both files hold the same dead pid, so either finding has this text.
  EXPECT_EQ(findings[0].detail, "dead pid " + dead + " -- removed");
  EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-dead.pid"));
  EXPECT_TRUE(fs::exists(status / ".psyche-wrapper-abc.pid"));
  EXPECT_TRUE(fs::exists(status / "other.pid"));

  findings = check_pid_files(false);
  ASSERT_EQ(findings.size(), 1u);
  expect_finding(findings[0], "pid files", "1 wrapper pid files, all alive", CheckLevel::Pass);
}

TEST_F(DoctorTest, StalePerchesLoseTheirReadyMarkerOnFix) {
  const std::string own = std::to_string(current_process_id());
  const std::string dead = std::to_string(dead_pid());
  // A perch is stale when it has a ready marker but neither its pid nor its parent pid is alive;
  // missing info counts as no live process. `live-parent` is kept active by its parent alone, and
  // `not-ready` is left out of both counts because it has no marker.
  make_perch(vrelery, "no-info", std::nullopt, true);
  make_perch(vrelery, "dead", info_text("listener", dead), true);
  make_perch(vrelery, "live-parent", info_text("listener", dead, own), true);
  make_perch(vrelery, "active", info_text("listener", own), true);
  make_perch(vrelery, "not-ready", info_text("listener", dead), false);
  write_text(vrelery / ".registry", "");

  auto findings = check_stale_perches(false);
  ASSERT_EQ(findings.size(), 2u);
  std::sort(findings.begin(), findings.end(),
            [](const HealthCheck& a, const HealthCheck& b) { return a.name < b.name; });
  expect_finding(findings[0], "perch:dead", "stale (pid + parent_pid dead)", CheckLevel::Warn);
  expect_finding(findings[1], "perch:no-info", "stale (pid + parent_pid dead)", CheckLevel::Warn);

  findings = check_stale_perches(true);
  ASSERT_EQ(findings.size(), 2u);
  // The repair removes only the marker and keeps info.json. Without a marker the two perches are
  // no longer counted at all, which is why the next check finds 2 active and 0 stale.
  EXPECT_EQ(findings[0].detail, "stale -- removed ready file");
  EXPECT_FALSE(fs::exists(vrelery / "dead" / "ready"));
  EXPECT_TRUE(fs::exists(vrelery / "dead" / "info.json"));
  EXPECT_TRUE(fs::exists(vrelery / "active" / "ready"));

  findings = check_stale_perches(false);
  ASSERT_EQ(findings.size(), 1u);
  expect_finding(findings[0], "stale perches", "2 active, 0 stale", CheckLevel::Pass);
}

TEST_F(DoctorTest, RegistryWithoutAgentsTable) {
  fs::create_directories(vrelery);
  {
    // The inner scope closes this connection before the check opens the same file. The unrelated
    // table makes it a valid database that merely lacks `agents`.
    auto db = sqlite::open_database(vrelery / ".registry");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE other (x)"));
  }
  expect_finding(check_registry(false), "registry", "empty registry (no agents table)",
                 CheckLevel::Pass);
}

TEST_F(DoctorTest, RegistryThatCannotBeOpenedFails) {
  fs::create_directories(vrelery / ".registry");  // a directory is no database file
  const auto finding = check_registry(false);
  EXPECT_EQ(finding.level, CheckLevel::Fail);
  // Only the prefix is compared, because the rest is the error text of the failed open.
  EXPECT_EQ(finding.detail.rfind("cannot open registry: ", 0), 0u) << finding.detail;
}

TEST_F(DoctorTest, RegistryEntriesAreProbedAndDeadOnesPurgedOnFix) {
  // Registering an agent creates the database with its table; deleting the row then leaves an
  // empty `agents` table, which is reported differently from a missing one.
  register_agent(vrelery, "placeholder", "127.0.0.1:1", 1);
  fs::path registry = vrelery / ".registry";
  {
    auto db = sqlite::open_database(registry);
    ASSERT_TRUE(db->exec("DELETE FROM agents"));
  }
  expect_finding(check_registry(false), "registry", "no entries", CheckLevel::Pass);

  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  // Opened only to obtain a well-formed address and then closed, so that connecting to it is
  // refused. The address has to be read before the close.
  TestListener closed;
  const std::string refusing = closed.address();
  closed.close();
  const auto own = static_cast<std::int64_t>(current_process_id());
  register_agent(vrelery, "healthy", listener.address(), own);
  expect_finding(check_registry(false), "registry", "1 entries, all healthy", CheckLevel::Pass);

  register_agent(vrelery, "refusing", refusing, own);
  register_agent(vrelery, "dead", listener.address(), dead_pid());
  register_agent(vrelery, "garbled", "not an address", own);
  register_agent(vrelery, "bad-pid", listener.address(), -1);  // unreadable row: left out
  // Alive is `healthy`; stale are `refusing`, `dead` and `garbled`. The row with pid -1 is in
  // neither number.
  expect_finding(check_registry(false), "registry", "1 alive, 3 stale", CheckLevel::Warn);
  // The counts describe the registry as it was found, before the purge.
  expect_finding(check_registry(true), "registry", "1 alive, 3 stale -- cleaned", CheckLevel::Warn);

  EXPECT_EQ(count_rows(registry, "SELECT COUNT(*) FROM agents WHERE id = 'dead'"), 0);
  // Of five rows only `dead` is purged. A live pid protects `refusing` and `garbled` despite their
  // useless addresses, and the unreadable row stays too.
  EXPECT_EQ(count_rows(registry, "SELECT COUNT(*) FROM agents"), 4);
  // A live process with an address that does not answer stays stale after a purge.
  expect_finding(check_registry(false), "registry", "1 alive, 2 stale", CheckLevel::Warn);
}

TEST_F(DoctorTest, SpoolLimitsAreExclusiveAndSizesRoundHalfToEven) {
  // Exactly 100 messages and 512000 characters (500 * 1024) is still within limits, so this spool
  // is missing from the five findings below. One more character or one more message is enough to
  // be reported.
  fill_spool("at-limit", 100, 512000);
  fill_spool("one-char-over", 1, 512001);
  fill_spool("five-over", 5, 512001);
  // The last three spools hold few characters, so it is the 101st message that gets them reported
  // and their small sizes become visible. 2560 / 1024 = 2.5 rounds to 2 and 3584 / 1024 = 3.5
  // rounds to 4, the even neighbour in both cases.
  fill_spool("too-many", 101, 2048);
  fill_spool("half-down", 101, 2560);  // 2.5 KB
  fill_spool("half-up", 101, 3584);    // 3.5 KB
  write_text(vrelery / "plain-file", "");

  auto findings = check_spool_capacity();
  std::sort(findings.begin(), findings.end(),
            [](const HealthCheck& a, const HealthCheck& b) { return a.name < b.name; });
  ASSERT_EQ(findings.size(), 5u);
  expect_finding(findings[0], "spool:five-over", "5 messages, 500KB -- consider draining",
                 CheckLevel::Warn);
  expect_finding(findings[1], "spool:half-down", "101 messages, 2KB -- consider draining",
                 CheckLevel::Warn);
  expect_finding(findings[2], "spool:half-up", "101 messages, 4KB -- consider draining",
                 CheckLevel::Warn);
  expect_finding(findings[3], "spool:one-char-over", "1 messages, 500KB -- consider draining",
                 CheckLevel::Warn);
  expect_finding(findings[4], "spool:too-many", "101 messages, 2KB -- consider draining",
                 CheckLevel::Warn);
}

TEST_F(DoctorTest, SpoolWithinLimitsGivesOneSummary) {
  fill_spool("at-limit", 100, 512000);
  const auto findings = check_spool_capacity();
  // A spool within limits gets no line of its own; a single summary stands for all of them.
  ASSERT_EQ(findings.size(), 1u);
  expect_finding(findings[0], "spool capacity", "all spools within limits", CheckLevel::Pass);
}

TEST_F(DoctorTest, FindingsOfABusyHomeKeepTheReportOrder) {
  const std::string dead = std::to_string(dead_pid());
  make_perch(vrelery, "stale", std::nullopt, true);
  write_text(status / ".psyche-wrapper-x.pid", dead);
  fill_spool("full", 101, 10);
  set_env("VREL", "me");
  set_env("LIVE", "1");

  const auto outcome = doctor_result(false);
  // A check with something to report puts its findings where its summary line would have been, so
  // the order of the checks holds however many lines each one gives.
  EXPECT_EQ(names(outcome),
            (std::vector<std::string>{"zut layout", "env vars", "perch:stale", "registry",
                                      "pid:.psyche-wrapper-x.pid", "spool:full", "tracked"}));
  // Each finding is counted under exactly one of the three levels.
  EXPECT_EQ(outcome.pass_count + outcome.warn_count + outcome.fail_count, outcome.checks.size());

  (void)doctor_result(true);
  // After the repair the perch and pid file checks are back to their summaries. The full spool is
  // still reported, because the repair does not discard messages.
  const auto again = doctor_result(false);
  EXPECT_EQ(names(again), (std::vector<std::string>{"zut layout", "env vars", "stale perches",
                                                    "registry", "pid files", "spool:full",
                                                    "tracked"}));
}

TEST_F(DoctorTest, ALinkIsNoPerchToRepairOrMeasure) {
  if (const auto why = symlinks_unavailable(home.path())) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  const fs::path outside = make_temp_dir();
  // Would be reported and lose its marker if the check followed the link, so the repair is run
  // here with fixing on.
  make_perch(outside, "target", std::nullopt, true);  // stale: a ready marker and no process
  fs::create_directories(vrelery);
  fs::create_directory_symlink(outside / "target", vrelery / "linked");

  const auto stale = check_stale_perches(true);
  ASSERT_EQ(stale.size(), 1u);
  expect_finding(stale[0], "stale perches", "0 active, 0 stale", CheckLevel::Pass);
  const auto spools = check_spool_capacity();
  ASSERT_EQ(spools.size(), 1u);
  EXPECT_EQ(spools[0].name, "spool capacity");
  EXPECT_TRUE(fs::exists(outside / "target" / "ready"));
  // Reading a spool's statistics creates the database, so a spool.db here would show that the link
  // had been followed.
  EXPECT_FALSE(fs::exists(outside / "target" / "spool.db"));
  // This directory was made by the test itself, apart from the fixture's home, so it is removed
  // here.
  fs::remove_all(outside);
}

}  // namespace
