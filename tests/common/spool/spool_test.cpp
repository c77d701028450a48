// The spool store: what an enqueue leaves on disk, which rows count as pending, the statistics,
// the migration of older spools, and refusal of identifiers that would leave the vrelery
// directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using vrel::test::exec_sql;
using vrel::test::query_int;
using vrel::test::query_text;

class SpoolTest : public vrel::test::HomeTest {
 protected:
  fs::path vrelery = vrelery_dir();
  fs::path spool(const std::string& id) const { return vrelery / id / "spool.db"; }
  fs::path marker(const std::string& id) const { return vrelery / id / ".has-messages"; }
};

TEST_F(SpoolTest, EnqueueCreatesPerchSpoolMessageAndEmptyMarker) {
  const std::int64_t before = unix_now();
  ASSERT_TRUE(spool_enqueue("bob", "alice", "hello there", vrelery));
  const std::int64_t after = unix_now();

  ASSERT_TRUE(fs::is_directory(vrelery / "bob"));
  ASSERT_TRUE(fs::exists(marker("bob")));
  EXPECT_EQ(fs::file_size(marker("bob")), 0u);
  EXPECT_EQ(query_text(spool("bob"), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(spool("bob"),
                       "SELECT from_id || '|' || body || '|' || ttl_seconds || '|' || delivered "
                       "|| '|' || deferred FROM messages"),
            "alice|hello there|0|0|0");
  const auto created = query_int(spool("bob"), "SELECT created_at FROM messages");
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);

  // A second message: a marker left with content by someone else is truncated again.
  test::write_text(marker("bob"), "stale");
  ASSERT_TRUE(spool_enqueue("bob", "", "second", vrelery));
  EXPECT_EQ(fs::file_size(marker("bob")), 0u);
  EXPECT_EQ(spool_pending_count("bob", vrelery), 2);
}

TEST_F(SpoolTest, PendingCountOfAPerchWithoutSpoolCreatesAnEmptyOne) {
  EXPECT_EQ(spool_pending_count("carol", vrelery), 0);
  EXPECT_TRUE(fs::exists(spool("carol")));
  EXPECT_FALSE(fs::exists(marker("carol")));
}

TEST_F(SpoolTest, PendingCountsUndeliveredUnexpiredRows) {
  ASSERT_EQ(spool_pending_count("dave", vrelery, 0), 0);  // creates the spool
  const struct {
    std::int64_t created_at, ttl, delivered, deferred, now, pending;
  } cases[] = {
      {100, 10, 0, 0, 110, 1},  // the second in which it expires still counts
      {100, 10, 0, 0, 111, 0},
      {100, 10, 0, 0, 50, 1},
      {100, 0, 0, 0, 4000000000, 1},  // never expires
      {100, -5, 0, 0, 4000000000, 1},
      {100, 0, 1, 0, 100, 0},
      {100, 0, 2, 0, 100, 0},  // any non-zero value means delivered
      {100, 0, -1, 0, 100, 0},
      {100, 0, 0, 1, 100, 1},  // deferred does not matter
  };
  for (const auto& c : cases) {
    exec_sql(spool("dave"), "DELETE FROM messages");
    exec_sql(spool("dave"),
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
             "VALUES ('x', 'y', " +
                 std::to_string(c.created_at) + ", " + std::to_string(c.ttl) + ", " +
                 std::to_string(c.delivered) + ", " + std::to_string(c.deferred) + ")");
    EXPECT_EQ(spool_pending_count("dave", vrelery, c.now), c.pending)
        << "created_at " << c.created_at << " ttl " << c.ttl << " delivered " << c.delivered
        << " deferred " << c.deferred << " now " << c.now;
  }
}

TEST_F(SpoolTest, StatsCoverEveryRowAndCountCharacters) {
  auto empty = spool_stats("erin", vrelery);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->messages, 0);
  EXPECT_EQ(empty->body_chars, 0);

  ASSERT_TRUE(spool_enqueue("erin", "a", "abc", vrelery));
  ASSERT_TRUE(spool_enqueue("erin", "a", "de", vrelery));
  auto ascii = spool_stats("erin", vrelery);
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->messages, 2);
  EXPECT_EQ(ascii->body_chars, 5);

  // Two and three multibyte characters; one delivered, one long expired: still counted.
  ASSERT_TRUE(spool_enqueue("erin", "a", "\xC3\xA9\xE2\x82\xAC", vrelery));        // é€
  ASSERT_TRUE(spool_enqueue("erin", "a", "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80", vrelery));
  exec_sql(spool("erin"), "UPDATE messages SET delivered = 1 WHERE body = 'abc'");
  exec_sql(spool("erin"), "UPDATE messages SET created_at = 0, ttl_seconds = 1 WHERE body = 'de'");
  auto mixed = spool_stats("erin", vrelery);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->messages, 4);
  EXPECT_EQ(mixed->body_chars, 10);
  EXPECT_EQ(spool_pending_count("erin", vrelery), 2);
}

TEST_F(SpoolTest, OpeningAnOldSpoolAddsTheMissingColumns) {
  fs::create_directories(vrelery / "frank");
  exec_sql(spool("frank"),
           "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
           "DEFAULT 0)");
  exec_sql(spool("frank"),
           "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), "
           "('a', 'two', 2)");

  EXPECT_EQ(spool_pending_count("frank", vrelery), 2);
  EXPECT_EQ(query_int(spool("frank"),
                      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"),
            2);
  // Current spool now: both ALTER statements are refused and the open still succeeds.
  EXPECT_TRUE(spool_enqueue("frank", "a", "three", vrelery));
  EXPECT_EQ(spool_pending_count("frank", vrelery), 3);
}

TEST_F(SpoolTest, FailedInsertLeavesNoMarker) {
  ASSERT_EQ(spool_pending_count("gina", vrelery), 0);
  exec_sql(spool("gina"),
           "CREATE TRIGGER refuse BEFORE INSERT ON messages "
           "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  auto queued = spool_enqueue("gina", "a", "body", vrelery);
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().message.find("insert refused"), std::string::npos)
      << queued.error().message;
  EXPECT_FALSE(fs::exists(marker("gina")));
}

TEST_F(SpoolTest, MarkerThatCannotBeWrittenStillQueues) {
  fs::create_directories(marker("hank"));  // a directory where the marker file should go
  EXPECT_TRUE(spool_enqueue("hank", "a", "body", vrelery));
  EXPECT_EQ(spool_pending_count("hank", vrelery), 1);
}

TEST_F(SpoolTest, UnopenableSpoolIsAnError) {
  test::write_text(vrelery / "ivan", "a file where the perch should be");
  EXPECT_FALSE(spool_enqueue("ivan", "a", "body", vrelery));
  EXPECT_FALSE(spool_pending_count("ivan", vrelery));
  EXPECT_FALSE(spool_stats("ivan", vrelery));
}

TEST_F(SpoolTest, InvalidIdentifiersAreRefusedAndNothingIsCreated) {
  for (const char* id : {"", ".", "..", "a/b", "../x", "a\\b", "c:x"}) {
    EXPECT_FALSE(spool_enqueue(id, "a", "body", vrelery)) << id;
    EXPECT_FALSE(spool_pending_count(id, vrelery)) << id;
    EXPECT_FALSE(spool_pending_count(id, vrelery, 0)) << id;
    EXPECT_FALSE(spool_stats(id, vrelery)) << id;
  }
  EXPECT_TRUE(fs::is_empty(vrelery));
  EXPECT_FALSE(fs::exists(home.path() / "spool.db"));
  EXPECT_FALSE(fs::exists(home.path() / "x"));
}

}  // namespace

TEST(UnixSeconds, ClockBeforeTheEpochIsFatalWithTheFixedMessageAlone) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + std::chrono::milliseconds(1500)), 1);
  try {
    (void)unix_seconds(system_clock::time_point{} - std::chrono::seconds(1));
    FAIL() << "a clock before 1970 must be fatal";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "System clock before UNIX epoch");
  }
}
