// The history reader over real spools: time order across spools, filters, the most recent N,
// older and newer spool forms, what is not a perch, following new messages (also while a writer
// works on the spool), and that reading never writes a spool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/spool/spool.hpp"
#include "common/spool/spool_history.hpp"
#include "support/perches.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

class SpoolHistoryTest : public HomeTest {
 protected:
  fs::path vrelery = home.vrelery();

  // Queues a message and sets its creation time.
  void queue(const std::string& to, const std::string& from, const std::string& body,
             std::int64_t created_at) {
    ASSERT_TRUE(spool_enqueue(to, from, body, vrelery));
    exec_sql(vrelery / to / "spool.db",
             "UPDATE messages SET created_at = " + std::to_string(created_at) +
                 " WHERE id = (SELECT MAX(id) FROM messages)");
  }

  // "to<-from:body" for each message read.
  static std::vector<std::string> texts(HistoryReader& reader,
                                        std::optional<std::size_t> newest = std::nullopt) {
    std::vector<std::string> seen;
    reader.read([&](const HistoryMessage& m) {
      seen.push_back(m.to + "<-" + m.from + ":" + m.body);
      return true;
    }, newest);
    return seen;
  }

  static std::vector<std::string> new_texts(HistoryReader& reader) {
    std::vector<std::string> seen;
    reader.read_new([&](const HistoryMessage& m) {
      seen.push_back(m.to + "<-" + m.from + ":" + m.body);
      return true;
    });
    return seen;
  }

  void three_agents_talk() {
    for (const char* id : {"alice", "bob", "carol"}) make_perch(vrelery, id, std::nullopt, false);
    queue("bob", "alice", "one", 100);
    queue("alice", "bob", "two", 200);
    queue("carol", "alice", "three", 200);
    queue("bob", "carol", "Four", 300);
    queue("alice", "carol", "five", 400);
  }
};

TEST_F(SpoolHistoryTest, ReadsEverySpoolInTimeOrderWithDeliveredTimes) {
  three_agents_talk();
  exec_sql(vrelery / "bob" / "spool.db", "UPDATE messages SET delivered = 150 WHERE body = 'one'");
  exec_sql(vrelery / "alice" / "spool.db", "UPDATE messages SET delivered = 1 WHERE body = 'two'");
  std::vector<HistoryMessage> seen;
  HistoryReader reader(vrelery, {});
  reader.read([&](const HistoryMessage& m) {
    seen.push_back(m);
    return true;
  });
  ASSERT_EQ(seen.size(), 5u);
  // Same second: the recipient's name decides.
  EXPECT_EQ((std::vector<std::string>{seen[0].body, seen[1].body, seen[2].body, seen[3].body,
                                      seen[4].body}),
            (std::vector<std::string>{"one", "two", "three", "Four", "five"}));
  EXPECT_EQ(seen[0].id, 1);
  EXPECT_EQ(seen[0].to, "bob");
  EXPECT_EQ(seen[0].from, "alice");
  EXPECT_EQ(seen[0].created_at, 100);
  EXPECT_EQ(seen[0].delivered_at, 150);
  EXPECT_EQ(seen[1].delivered_at, 1);  // another writer's mark, as stored
  EXPECT_EQ(seen[2].delivered_at, std::nullopt);
}

TEST_F(SpoolHistoryTest, FiltersAndTheMostRecent) {
  three_agents_talk();
  const struct {
    HistoryFilter filter;
    std::optional<std::size_t> newest;
    std::vector<std::string> expected;
  } cases[] = {
      {{"alice", {}, {}, {}}, {}, {"bob<-alice:one", "alice<-bob:two", "carol<-alice:three",
                                   "alice<-carol:five"}},
      {{"alice", "bob", {}, {}}, {}, {"bob<-alice:one", "alice<-bob:two"}},
      {{"bob", "alice", {}, {}}, {}, {"bob<-alice:one", "alice<-bob:two"}},
      {{"carol", "carol", {}, {}}, {}, {}},
      {{{}, {}, 300, {}}, {}, {"bob<-carol:Four", "alice<-carol:five"}},
      {{{}, {}, {}, "fOUR"}, {}, {"bob<-carol:Four"}},
      {{{}, {}, {}, "o"}, {}, {"bob<-alice:one", "alice<-bob:two", "bob<-carol:Four"}},
      {{}, 2, {"bob<-carol:Four", "alice<-carol:five"}},
      {{"alice", {}, {}, {}}, 3, {"alice<-bob:two", "carol<-alice:three", "alice<-carol:five"}},
      {{}, 0, {}},
      {{}, 99, {"bob<-alice:one", "alice<-bob:two", "carol<-alice:three", "bob<-carol:Four",
                "alice<-carol:five"}},
  };
  for (const auto& c : cases) {
    HistoryReader reader(vrelery, c.filter);
    EXPECT_EQ(texts(reader, c.newest), c.expected)
        << c.filter.agent.value_or("-") << " " << c.filter.peer.value_or("-") << " "
        << c.filter.text.value_or("-") << " " << c.newest.value_or(0);
  }
}

TEST_F(SpoolHistoryTest, ReadsOlderAndNewerSpoolFormsAndBadBytes) {
  make_perch(vrelery, "old", std::nullopt, false);
  make_perch(vrelery, "new", std::nullopt, false);
  exec_sql(vrelery / "old" / "spool.db",
           "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
           "DEFAULT 0)");
  exec_sql(vrelery / "old" / "spool.db",
           "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 5)");
  exec_sql(vrelery / "new" / "spool.db",
           "CREATE TABLE messages (claim TEXT, id INTEGER PRIMARY KEY AUTOINCREMENT, "
           "handover TEXT, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT "
           "NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
           "deferred INTEGER NOT NULL DEFAULT 0)");
  exec_sql(vrelery / "new" / "spool.db", "CREATE INDEX pending ON messages(delivered)");
  exec_sql(vrelery / "new" / "spool.db",
           "INSERT INTO messages (claim, from_id, body, created_at, delivered) "
           "VALUES ('c', 'b', CAST(X'61FF62' AS TEXT), 6, 7)");
  std::vector<HistoryMessage> seen;
  HistoryReader reader(vrelery, {});
  reader.read([&](const HistoryMessage& m) {
    seen.push_back(m);
    return true;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].to, "old");
  EXPECT_EQ(seen[0].delivered_at, std::nullopt);  // no delivered column: pending
  EXPECT_EQ(seen[1].to, "new");
  EXPECT_EQ(seen[1].body, "a\xEF\xBF\xBD" "b");  // the stray byte shown as U+FFFD
  EXPECT_EQ(seen[1].delivered_at, 7);
  const auto summary = spool_summary(vrelery, "old", 10);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->pending, 1);
  EXPECT_EQ((*summary)->last_id, 1);
}

TEST_F(SpoolHistoryTest, PassesOverWhatIsNotAPerchOrASpoolAndCreatesNothing) {
  three_agents_talk();
  make_perch(vrelery, "empty", std::nullopt, false);  // a perch without a spool
  write_text(vrelery / "plain-file", "");
  make_perch(vrelery, "junk", std::nullopt, false);
  write_text(vrelery / "junk" / "spool.db", "this is not a database");
  std::vector<std::string> problems;
  HistoryReader reader(vrelery, {}, [&](const std::string& agent, const Error&) {
    problems.push_back(agent);
  });
  EXPECT_EQ(texts(reader).size(), 5u);
  EXPECT_EQ(problems, std::vector<std::string>{"junk"});
  EXPECT_FALSE(fs::exists(vrelery / "empty" / "spool.db"));
  EXPECT_FALSE(fs::exists(vrelery / "plain-file.db"));
  EXPECT_EQ(perch_names(vrelery), (std::vector<std::string>{"alice", "bob", "carol", "empty", "junk"}));
  // Nothing was marked: every message is still pending where it was.
  EXPECT_EQ(count_rows(vrelery / "bob" / "spool.db",
                       "SELECT COUNT(*) FROM messages WHERE delivered = 0"),
            2);
  EXPECT_EQ(read_text(vrelery / "junk" / "spool.db"), "this is not a database");
}

TEST_F(SpoolHistoryTest, ALinkedPerchIsPassedOver) {
  three_agents_talk();
  if (const auto why = symlinks_unavailable(home.path())) GTEST_SKIP() << *why;
  fs::create_directory_symlink(vrelery / "bob", vrelery / "bob-link");
  HistoryReader reader(vrelery, {});
  EXPECT_EQ(texts(reader).size(), 5u);
  EXPECT_EQ(perch_names(vrelery), (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_F(SpoolHistoryTest, FollowsNewMessagesNewPerchesAndSpoolsMadeAnew) {
  three_agents_talk();
  HistoryReader reader(vrelery, {});
  EXPECT_EQ(texts(reader).size(), 5u);
  EXPECT_TRUE(new_texts(reader).empty());

  queue("carol", "bob", "six", 50);  // an early time still comes after what was read
  make_perch(vrelery, "dora", std::nullopt, false);
  queue("dora", "alice", "seven", 60);
  EXPECT_EQ(new_texts(reader), (std::vector<std::string>{"carol<-bob:six", "dora<-alice:seven"}));
  EXPECT_TRUE(new_texts(reader).empty());

  // A delivered newest row removed by housekeeping does not make the rest look new.
  exec_sql(vrelery / "alice" / "spool.db", "DELETE FROM messages WHERE body = 'five'");
  EXPECT_TRUE(new_texts(reader).empty());
  // A spool removed and made anew is read from its start.
  fs::remove(vrelery / "bob" / "spool.db");
  fs::remove(vrelery / "bob" / "spool.db-wal");
  fs::remove(vrelery / "bob" / "spool.db-shm");
  queue("bob", "dora", "eight", 70);
  EXPECT_EQ(new_texts(reader), (std::vector<std::string>{"bob<-dora:eight"}));
}

// Every committed message is seen exactly once and in order while a writer keeps queuing, and a
// transaction still open is not seen.
TEST_F(SpoolHistoryTest, SeesEveryCommittedRowWhileAWriterWorks) {
  make_perch(vrelery, "bob", std::nullopt, false);
  ASSERT_TRUE(spool_enqueue("bob", "alice", "first", vrelery));
  HistoryReader reader(vrelery, {});
  std::vector<std::int64_t> ids;
  const auto collect = [&](const HistoryMessage& m) {
    ids.push_back(m.id);
    return true;
  };
  reader.read(collect);

  {
    auto open = sqlite::open_database(vrelery / "bob" / "spool.db");
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(open->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'y', 1)"));
    reader.read_new(collect);
    EXPECT_EQ(ids.size(), 1u);  // not committed yet
    ASSERT_TRUE(open->exec("ROLLBACK"));
  }

  constexpr int kMessages = 200;
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_TRUE(spool_enqueue("bob", "alice", "m" + std::to_string(i), vrelery));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ids.size() < kMessages + 1 && std::chrono::steady_clock::now() < deadline) {
    reader.read_new(collect);
  }
  writer.join();
  reader.read_new(collect);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kMessages + 1));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
}

}  // namespace
