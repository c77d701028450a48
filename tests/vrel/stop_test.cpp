// Stopping: which processes end, which files go and which stay, and the session cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "vrel/stop.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

// Runs the stop operations against real child processes and hand-made perches, then compares
// directory listings and file contents with what should survive. What a stop leaves depends on the
// info file: a `listener` or `capsule` perch keeps its directory and info file, while a `working`,
// unreadable or absent one has the whole directory removed. full_perch supplies both files that go
// and files that stay, and names_in shows the exact remainder. The session cache is shared between
// agents, so it is edited when one agent stops and deleted when all do.
class StopTest : public HomeTest {
 protected:
  fs::path vrelery = home.vrelery();

  // A perch with every marker, an inbox of several kinds of file and a spool file.
  fs::path full_perch(const std::string& id, const std::optional<std::string>& info) {
    const fs::path perch = make_perch(vrelery, id, info, true);
    for (const char* name : {"poison", ".idle-ready", ".has-messages", "spool.db"}) {
      write_text(perch / name, "");
    }
    // A cleaning stop removes just the first two: the suffix match is case-sensitive, and a bare
    // `.msg` has nothing before the suffix. The directory `dir.msg` below stays as well.
    for (const char* name : {"1.msg", "2.b.msg", "keep.MSG", ".msg", "keep.txt"}) {
      write_text(perch / "inbox" / name, "m");
    }
    fs::create_directories(perch / "inbox" / "dir.msg");
    return perch;
  }

  // Sorted because directory iteration has no fixed order; dot files are included, and
  // subdirectories are named but not entered.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StopTest, WithoutIdentifierOrAllItIsAnErrorAndChangesNothing) {
  const fs::path perch = full_perch("a", info_text("listener", "\"x\""));
  const auto outcome = stop_result(std::nullopt, false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "stop requires an ID or --all");
  EXPECT_TRUE(fs::exists(perch / "ready"));
}

TEST_F(StopTest, SingleListenerIsEndedAndItsPerchCleaned) {
  SleepingChild agent;
  const fs::path perch = full_perch("a", info_text("listener", std::to_string(agent.pid())));
  // Each line is a session, a tab and an agent, so stopping `a` has to drop the first line and
  // keep the one of `y`.
  write_text(vrelery / ".session-cache", "x\ta\ny\tb\n");

  const auto outcome = stop_result(std::string("a"), false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stopped, std::vector<std::string>{"a"});
  EXPECT_EQ(outcome->mode, StopMode::Single);
  EXPECT_TRUE(agent.ended_by_kill());

  EXPECT_EQ(names_in(perch), (std::vector<std::string>{"inbox", "info.json", "spool.db"}));
  EXPECT_EQ(names_in(perch / "inbox"),
            (std::vector<std::string>{".msg", "dir.msg", "keep.MSG", "keep.txt"}));
  EXPECT_EQ(read_text(vrelery / ".session-cache"), "y\tb\n");
}

// These perches lose their spool and inbox too, unlike a listener's. Removal does not replace the
// kill: the process recorded for `working` must have ended as well.
TEST_F(StopTest, WorkingOrUnreadablePerchesAreRemovedWhole) {
  SleepingChild agent;
  full_perch("working", info_text("working", std::to_string(agent.pid())));
  full_perch("invalid", std::string("{not json"));
  full_perch("no-info", std::nullopt);
  for (const char* id : {"working", "invalid", "no-info"}) {
    ASSERT_TRUE(stop_result(std::string(id), false));
    EXPECT_FALSE(fs::exists(vrelery / id)) << id;
  }
  EXPECT_TRUE(agent.ended_by_kill());
}

TEST_F(StopTest, TextPidEndsNothingButThePerchIsStillCleaned) {
  SleepingChild bystander;
  // The text is the pid of a live child, so the test would notice if a quoted number were
  // converted and acted on.
  const fs::path perch =
      full_perch("texty", info_text("capsule", "\"" + std::to_string(bystander.pid()) + "\""));
  ASSERT_TRUE(stop_result(std::string("texty"), false));
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  EXPECT_TRUE(process_alive(bystander.pid()));
}

TEST_F(StopTest, IdentifierWithoutPerchIsReportedAndCreatesNothing) {
  const auto outcome = stop_result(std::string("ghost"), false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stopped, std::vector<std::string>{"ghost"});
  // An identifier that can name no perch is refused, never reported as stopped.
  for (const char* id : {"..", "../escape", "a/b", ""}) {
    const auto refused = stop_result(std::string(id), false);
    ASSERT_FALSE(refused) << id;
    // rfind with position 0 can match only at the very beginning, so this checks a prefix.
    EXPECT_EQ(refused.error().message.rfind("invalid agent identifier \"", 0), 0u)
        << refused.error().message;
  }
  EXPECT_TRUE(fs::is_empty(vrelery));
  // Where `../escape` and `..` would have led from inside the vrelery directory.
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
  EXPECT_FALSE(fs::exists(home.path() / "poison"));
}

TEST_F(StopTest, AllEndsEveryRecordedProcessAndTidiesEveryPerch) {
  SleepingChild first;
  SleepingChild second;
  const fs::path kept = full_perch("listener", info_text("listener", std::to_string(first.pid())));
  full_perch("working", info_text("working", std::to_string(second.pid())));
  full_perch("no-info", std::nullopt);
  write_text(vrelery / ".session-cache", "x\tlistener\n");
  // A plain file among the perches: stopping all must neither list it as an agent nor change it.
  write_text(vrelery / ".registry", "not touched");

  // With the second argument set, the identifier has no effect: `ignored` must not show up in the
  // list.
  const auto outcome = stop_result(std::string("ignored"), true);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->mode, StopMode::All);
  auto stopped = outcome->stopped;
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"listener", "no-info", "working"}));

  EXPECT_TRUE(first.ended_by_kill());
  EXPECT_TRUE(second.ended_by_kill());
  // The cache is gone; the lock file that serializes its changes stays.
  EXPECT_EQ(names_in(vrelery),
            (std::vector<std::string>{".registry", ".session-cache.lock", "listener"}));
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"inbox", "info.json", "spool.db"}));
  EXPECT_EQ(read_text(vrelery / ".registry"), "not touched");
}

TEST_F(StopTest, AllOnAnEmptyHomeRemovesTheSessionCache) {
  write_text(vrelery / ".session-cache", "x\ta\n");
  const auto outcome = stop_all();
  EXPECT_TRUE(outcome.stopped.empty());
  EXPECT_FALSE(fs::exists(vrelery / ".session-cache"));
}

TEST_F(StopTest, SessionCacheLosesExactlyTheAgentsLines) {
  // `before` and `after` are the whole file, compared exactly. In the CR LF case `s1\ta\r\n` still
  // matches `a`, so the carriage return is not counted as part of the agent's name.
  const struct {
    const char* before;
    const char* id;
    const char* after;
  } cases[] = {
      {"s1\ta\ns2\tb\n", "a", "s2\tb\n"},
      {"s1\ta\r\ns2\tb\r\n", "a", "s2\tb\n"},            // CR LF becomes LF
      {"s1\tab\ns2\tb\n", "b", "s1\tab\n"},              // suffix needs the tab right before it
      {"s1\tb\tmore\ns2\tB\n", "b", "s1\tb\tmore\ns2\tB\n"},  // not at the end; case-sensitive
      {"s1\ta\n", "a", ""},                              // emptied, not removed
      {"s1\tb\ns2\ta", "a", "s1\tb\n"},                  // last line without a line feed
      {"\n\ns\tb\n", "a", "\n\ns\tb\n"},                 // empty lines are kept
  };
  for (const auto& c : cases) {
    write_text(vrelery / ".session-cache", c.before);
    drop_session_cache_entries(c.id);
    // A cache that loses its last line stays as an empty file, whereas stop_all deletes it.
    ASSERT_TRUE(fs::exists(vrelery / ".session-cache"));
    EXPECT_EQ(read_text(vrelery / ".session-cache"), c.after) << c.before;
  }
  // No temporary file left; the lock file that serializes changes of the cache stays.
  EXPECT_EQ(names_in(vrelery),
            (std::vector<std::string>{".session-cache", ".session-cache.lock"}));

  fs::remove(vrelery / ".session-cache");
  // With no cache to edit, the call must not create one.
  drop_session_cache_entries("a");
  EXPECT_FALSE(fs::exists(vrelery / ".session-cache"));
}

TEST_F(StopTest, PlainFilesNamedLikeAnAgentAreNeverRemoved) {
  for (const char* name : {".registry", ".session-cache", "notes"}) {
    SCOPED_TRACE(name);
    // For `.session-cache` this is the very file a stop edits; its one line names `other`, so
    // nothing matches and the content comes out the same.
    write_text(vrelery / name, "data\tother\n");
    const auto outcome = stop_result(std::string(name), false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->stopped, std::vector<std::string>{name});
    EXPECT_EQ(read_text(vrelery / name), "data\tother\n");
  }
}

TEST_F(StopTest, LinksNeverLeadTheStopOutsideTheHome) {
  if (const auto why = symlinks_unavailable(home.path())) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  // Everything a stop could write or remove, outside the home, reached only through links.
  const fs::path outside = make_temp_dir();
  make_perch(outside, "target", info_text("listener", "\"text\""), true);
  write_text(outside / "target" / "inbox" / "a.msg", "m");
  write_text(outside / "precious", "data");
  fs::create_directories(vrelery);
  fs::create_directory_symlink(outside / "target", vrelery / "linked");
  // The pid is text so that no process is involved, and a `listener` perch is kept, which is why
  // `bob` is still there for the later stop of all.
  const fs::path perch = make_perch(vrelery, "bob", info_text("listener", "\"text\""), true);
  fs::create_symlink(outside / "precious", perch / "poison");
  fs::create_symlink(outside / "precious", perch / ".has-messages");
  fs::create_directory_symlink(outside / "target" / "inbox", perch / "inbox");

  // Succeeds as it does for a name without a perch, but the link is not followed.
  ASSERT_TRUE(stop_result(std::string("linked"), false));
  ASSERT_TRUE(stop_result(std::string("bob"), false));
  const auto all = stop_result(std::nullopt, true);
  ASSERT_TRUE(all);
  // `linked` is absent because a link to a directory is not taken for a perch.
  EXPECT_EQ(all->stopped, std::vector<std::string>{"bob"});

  EXPECT_EQ(names_in(outside / "target"), (std::vector<std::string>{"inbox", "info.json", "ready"}));
  EXPECT_TRUE(fs::exists(outside / "target" / "inbox" / "a.msg"));
  EXPECT_EQ(read_text(outside / "precious"), "data");
  EXPECT_TRUE(fs::is_symlink(vrelery / "linked"));
  fs::remove_all(outside);
}

}  // namespace
