// What a kept spool connection adds: claims and their settlement, acknowledgement of peeked
// rows, the handover arbitration between a listener and a sender that gave up, the running
// totals under every kind of writer, the one-time migration of an older spool, text that is not
// UTF-8, and a connection that notices its file was removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using vrel::test::exec_sql;
using vrel::test::query_int;
using vrel::test::query_text;

class SpoolKeptTest : public vrel::test::HomeTest {
 protected:
  SpoolKeptTest() { EXPECT_TRUE(spool_pending_count("bob", vrelery)); }  // perch and spool

  Spool open() {
    auto spool = Spool::open("bob", vrelery, PerchCreation::Never);
    EXPECT_TRUE(spool) << spool.error().message;
    return std::move(*spool);
  }
  std::int64_t rows(const std::string& where) {
    return query_int(file, "SELECT COUNT(*) FROM messages WHERE " + where);
  }

  fs::path vrelery = vrelery_dir();
  fs::path file = vrelery / "bob" / "spool.db";
  fs::path marker = vrelery / "bob" / ".has-messages";
};

std::vector<std::string> bodies(const std::vector<SpoolMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.body);
  return out;
}

TEST_F(SpoolKeptTest, ClaimedMessagesAreHiddenUntilConfirmedOrGivenBack) {
  Spool spool = open();
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool.enqueue("alice", body));

  ASSERT_TRUE(spool.take({1, std::nullopt, 0}, "hook:s1"));
  ASSERT_TRUE(spool.take({1, std::nullopt, 0}, "hook:s2"));
  // Claimed rows are delivered for everyone else: neither pending nor taken again.
  EXPECT_EQ(spool.pending_count(), 1);
  EXPECT_EQ(bodies(*spool.peek()), std::vector<std::string>{"three"});
  EXPECT_EQ(spool.claims(), (std::vector<std::string>{"hook:s1", "hook:s2"}));

  EXPECT_EQ(spool.settle_claims("hook:s1", ClaimSettlement::Confirm), 1);
  EXPECT_EQ(rows("claim IS NULL AND delivered <> 0"), 1);
  (void)fs::remove(marker);
  EXPECT_EQ(spool.settle_claims("hook:s2", ClaimSettlement::GiveBack), 1);
  EXPECT_TRUE(fs::exists(marker)) << "a given-back message wakes readers";
  EXPECT_EQ(spool.pending_count(), 2);
  EXPECT_EQ(bodies(*spool.take()), (std::vector<std::string>{"two", "three"}))
      << "given back in its place in the queue";

  // No claim named: every claim; nothing left: a no-op.
  ASSERT_TRUE(spool.enqueue("alice", "four"));
  ASSERT_TRUE(spool.take({}, "x"));
  EXPECT_EQ(spool.settle_claims(std::nullopt, ClaimSettlement::GiveBack), 1);
  EXPECT_EQ(spool.settle_claims(std::nullopt, ClaimSettlement::GiveBack), 0);
  EXPECT_TRUE(spool.claims()->empty());
}

TEST_F(SpoolKeptTest, AcknowledgeMarksExactlyThePendingRowsGiven) {
  Spool spool = open();
  std::vector<std::int64_t> queued;
  for (const char* body : {"a", "b", "c", "d"}) queued.push_back(*spool.enqueue("alice", body));
  ASSERT_TRUE(spool.take({1, std::nullopt, 0}));  // "a" goes to another reader meanwhile

  auto marked = spool.acknowledge(std::vector<std::int64_t>{queued[2], queued[0], 999, queued[2]});
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, std::vector<std::int64_t>{queued[2]});
  EXPECT_EQ(bodies(*spool.peek()), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(fs::exists(marker)) << "others still wait";
  ASSERT_TRUE(spool.acknowledge(std::vector<std::int64_t>{queued[1], queued[3]}));
  EXPECT_FALSE(fs::exists(marker)) << "nothing waits any more";
  EXPECT_EQ(spool.pending_count(), 0);
}

TEST_F(SpoolKeptTest, ASenderThatGaveUpAndItsListenerStoreTheMessageOnce) {
  Spool listener = open();
  Spool sender = open();
  const std::int64_t connected_at = unix_now();
  const struct {
    const char* key;
    bool listener_first;
  } cases[] = {{"127.0.0.1:5001>127.0.0.1:4000", true}, {"127.0.0.1:5002>127.0.0.1:4000", false}};
  for (const auto& c : cases) {
    const Spool::Received message{"alice", c.key, c.key};
    if (c.listener_first) {
      auto stored = listener.store_received(std::span(&message, 1));
      ASSERT_TRUE(stored);
      EXPECT_EQ((*stored)[0].store, ReceivedStore::Stored);
      EXPECT_EQ(sender.store_unconfirmed("alice", c.key, c.key, connected_at),
                UnconfirmedStore::ReceiverHadIt);
    } else {
      EXPECT_EQ(sender.store_unconfirmed("alice", c.key, c.key, connected_at),
                UnconfirmedStore::StoredNow);
      auto stored = listener.store_received(std::span(&message, 1));
      ASSERT_TRUE(stored);
      EXPECT_EQ((*stored)[0].store, ReceivedStore::Abandoned);
    }
    EXPECT_EQ(rows("body = '" + std::string(c.key) + "'"), 1) << c.key;
  }
  EXPECT_EQ(listener.pending_count(), 2);

  // A later message over a connection between the same two ports is a new message: the old
  // abandoned row stood for one frame only, and a row the listener stored before this connection
  // was opened is not this one.
  const Spool::Received again{"alice", cases[1].key, cases[1].key};
  EXPECT_EQ((*listener.store_received(std::span(&again, 1)))[0].store, ReceivedStore::Stored);
  EXPECT_EQ(sender.store_unconfirmed("alice", cases[0].key, cases[0].key, connected_at + 3600),
            UnconfirmedStore::StoredNow);
  EXPECT_EQ(listener.pending_count(), 4);
}

TEST_F(SpoolKeptTest, ReceivedMessagesUnderAClaimAreKeptAsDelivered) {
  Spool spool = open();
  const Spool::Received message{"alice", "printed", "127.0.0.1:1>127.0.0.1:2"};
  auto stored = spool.store_received(std::span(&message, 1), "listen:1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(spool.pending_count(), 0);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(spool.confirm(std::vector<std::int64_t>{(*stored)[0].row_id}));
  EXPECT_EQ(rows("body = 'printed' AND delivered <> 0 AND claim IS NULL"), 1);
}

TEST_F(SpoolKeptTest, TotalsFollowEveryWriterAndExpiryIsTakenOff) {
  Spool spool = open();
  ASSERT_TRUE(spool.enqueue("alice", "abc"));
  // Another program writing by the plain schema, delivered and expired rows included.
  for (const char* sql :
       {"INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('x', 'de', 100, 0)",
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('x', 'fgh', 100, 10)",
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('x', 'ij', 100, 1)",
        "UPDATE messages SET body = 'DE!' WHERE body = 'de'"}) {
    exec_sql(file, sql);
  }
  const struct {
    std::int64_t now;
    std::int64_t pending;
  } cases[] = {{110, 3}, {111, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(spool.pending_count(c.now), c.pending) << c.now;
    EXPECT_EQ(spool.pending_count(c.now),
              query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds "
                              "<= 0 OR created_at + ttl_seconds >= " + std::to_string(c.now) + ")"));
  }
  const auto stats = spool.stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->messages, 4);
  EXPECT_EQ(stats->body_chars, 3 + 3 + 3 + 2);
  exec_sql(file, "DELETE FROM messages WHERE body = 'abc'");
  EXPECT_EQ(spool.stats()->messages, 3);
  EXPECT_EQ(spool.stats()->body_chars, 8);
}

// The expiry queries name their index; a spool whose index another program dropped still
// counts and takes.
TEST_F(SpoolKeptTest, ASpoolWithoutItsExpiryIndexStillCountsAndTakes) {
  exec_sql(file, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                 "('x', 'expired', 100, 10), ('x', 'kept', 100, 0)");
  exec_sql(file, "DROP INDEX messages_expiring");
  Spool spool = open();
  EXPECT_EQ(spool.pending_count(), 1);
  EXPECT_EQ(bodies(*spool.take()), std::vector<std::string>{"kept"});
  EXPECT_EQ(rows("body = 'expired'"), 0) << "dropped as expired";
}

TEST_F(SpoolKeptTest, AnOlderSpoolIsMigratedOnceWithEveryRow) {
  fs::remove_all(vrelery / "carol");
  fs::create_directories(vrelery / "carol");
  const fs::path old = vrelery / "carol" / "spool.db";
  exec_sql(old,
           "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
  exec_sql(old, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), "
                "('b', 'two', 2)");
  for (int open_count = 0; open_count < 2; ++open_count) {
    auto spool = Spool::open("carol", vrelery, PerchCreation::Never);
    ASSERT_TRUE(spool) << spool.error().message;
    EXPECT_EQ(spool->pending_count(), 2);
    EXPECT_EQ(spool->stats()->body_chars, 6);
  }
  EXPECT_EQ(query_int(old, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN "
                           "('delivered', 'deferred', 'claim', 'handover')"),
            4);
  EXPECT_EQ(query_int(old, "SELECT COUNT(*) FROM message_totals"), 1) << "migrated once";
  EXPECT_EQ(bodies(*spool_take("carol", vrelery)), (std::vector<std::string>{"one", "two"}));
}

TEST_F(SpoolKeptTest, TextThatIsNotUtf8IsReadWithReplacementCharacters) {
  exec_sql(file, "INSERT INTO messages (from_id, body, created_at) VALUES "
                 "(CAST(X'61FF' AS TEXT), CAST(X'6869C0' AS TEXT), 1), ('bob', 'fine', 2)");
  auto taken = spool_take("bob", vrelery);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].from, "a\xEF\xBF\xBD");
  EXPECT_EQ((*taken)[0].body, "hi\xEF\xBF\xBD");
  EXPECT_EQ((*taken)[1].body, "fine");
}

TEST_F(SpoolKeptTest, ReadersNeverBringBackARemovedPerch) {
  fs::remove_all(vrelery / "bob");
  EXPECT_FALSE(spool_take("bob", vrelery));
  EXPECT_FALSE(spool_peek("bob", vrelery));
  EXPECT_FALSE(Spool::open("bob", vrelery, PerchCreation::Never));
  EXPECT_FALSE(fs::exists(vrelery / "bob"));
  // A sender does bring it back: its message is stored, not lost.
  ASSERT_TRUE(spool_enqueue("bob", "alice", "hi", vrelery));
  EXPECT_TRUE(fs::exists(file));
}

// A kept connection notices that its file is no longer the agent's spool, and a cache of them
// opens the spool again rather than writing into a removed file.
TEST_F(SpoolKeptTest, AKeptConnectionNoticesItsFileWasRemoved) {
  SpoolConnections connections(vrelery);
  auto first = connections.get("bob", PerchCreation::Never);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->still_current());
  EXPECT_EQ(*connections.get("bob", PerchCreation::Never), *first) << "kept";
  std::error_code removed;
  fs::remove_all(vrelery / "bob", removed);
  if (removed) {
    // Windows: a file SQLite has open cannot be removed, so the perch stays whole.
    GTEST_SKIP() << "an open spool cannot be removed here: " << removed.message();
  }
  EXPECT_FALSE((*first)->still_current());
  EXPECT_FALSE(connections.get("bob", PerchCreation::Never)) << "not the removed file's";
  ASSERT_TRUE(spool_enqueue("bob", "alice", "hi", vrelery));
  auto again = connections.get("bob", PerchCreation::Never);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->pending_count(), 1) << "the new spool";
}

}  // namespace
