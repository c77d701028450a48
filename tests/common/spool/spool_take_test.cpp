// Taking messages from a spool: order, marking, the selection, the marker, and housekeeping,
// against real spool files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;

class SpoolTakeTest : public vrel::test::HomeTest {
 protected:
  fs::path vrelery = vrelery_dir();
  fs::path spool = vrelery / "bob" / "spool.db";
  fs::path marker = vrelery / "bob" / ".has-messages";

  void queue(const std::string& from, const std::string& body) {
    ASSERT_TRUE(spool_enqueue("bob", from, body, vrelery));
  }
  std::int64_t pending() { return spool_pending_count("bob", vrelery).value_or(-1); }
};

std::vector<std::string> bodies(const std::vector<SpoolMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.from + ":" + m.body);
  return out;
}

TEST_F(SpoolTakeTest, TakesInQueueOrderOnceAndMarksWithTheDeliveryTime) {
  queue("alice", "one");
  queue("carol", "two");
  queue("alice", "three");
  const std::int64_t before = unix_now();

  auto taken = spool_take("bob", vrelery);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(bodies(*taken), (std::vector<std::string>{"alice:one", "carol:two", "alice:three"}));
  EXPECT_LT((*taken)[0].id, (*taken)[1].id);
  EXPECT_GE((*taken)[0].created_at, before - 1);
  EXPECT_EQ(test::query_int(spool, "SELECT COUNT(*) FROM messages WHERE delivered >= " +
                                       std::to_string(before)),
            3);
  EXPECT_FALSE(fs::exists(marker));
  auto again = spool_take("bob", vrelery);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(SpoolTakeTest, WhatASelectionLeavesStaysPendingAndKeepsTheMarker) {
  queue("alice", "a1");
  queue("carol", "c1");
  queue("alice", "a2");
  queue("carol", "c2");
  const std::int64_t second_id = 2;
  const struct {
    std::size_t limit;  // 0: none
    const char* from;   // nullptr: any sender
    std::int64_t after_id;
    std::vector<std::string> expected;
  } cases[] = {
      {2, nullptr, 0, {"alice:a1", "carol:c1"}},
      {0, "carol", 0, {"carol:c1", "carol:c2"}},
      {0, nullptr, second_id, {"alice:a2", "carol:c2"}},
      {1, "alice", second_id, {"alice:a2"}},
  };
  for (const auto& c : cases) {
    SpoolSelection selection;
    if (c.limit > 0) selection.limit = c.limit;
    if (c.from != nullptr) selection.from = c.from;
    selection.after_id = c.after_id;
    auto peeked = spool_peek("bob", vrelery, selection);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(bodies(*peeked), c.expected);
  }
  // Peeking marked nothing and left the marker alone.
  EXPECT_EQ(pending(), 4);
  EXPECT_TRUE(fs::exists(marker));

  auto taken = spool_take("bob", vrelery, {1, "carol", 0});
  ASSERT_TRUE(taken);
  EXPECT_EQ(bodies(*taken), std::vector<std::string>{"carol:c1"});
  EXPECT_EQ(pending(), 3);
  EXPECT_TRUE(fs::exists(marker)) << "pending messages remain, so the marker must stay";
}

TEST_F(SpoolTakeTest, GivenBackMessagesArePendingAgainWithTheMarker) {
  queue("alice", "one");
  queue("carol", "two");
  auto taken = spool_take("bob", vrelery);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  ASSERT_FALSE(fs::exists(marker));

  // Only the named rows come back; an id the spool does not hold is skipped.
  const std::vector<std::int64_t> ids = {(*taken)[1].id, 999};
  ASSERT_TRUE(spool_give_back("bob", vrelery, ids));
  EXPECT_TRUE(fs::exists(marker));
  auto again = spool_take("bob", vrelery);
  ASSERT_TRUE(again);
  EXPECT_EQ(bodies(*again), std::vector<std::string>{"carol:two"});
  EXPECT_FALSE(spool_give_back("../bob", vrelery, ids));
}

TEST_F(SpoolTakeTest, LastIdMarksAPointThatLaterSelectionsStartAfter) {
  ASSERT_TRUE(spool_pending_count("bob", vrelery));  // a new, empty spool
  EXPECT_EQ(spool_last_id("bob", vrelery), 0);
  queue("alice", "old");
  auto point = spool_last_id("bob", vrelery);
  ASSERT_TRUE(point);
  ASSERT_TRUE(spool_take("bob", vrelery));  // the row is delivered; its id is not given again
  queue("alice", "new");
  auto taken = spool_take("bob", vrelery, {std::nullopt, "alice", *point});
  ASSERT_TRUE(taken);
  EXPECT_EQ(bodies(*taken), std::vector<std::string>{"alice:new"});
  EXPECT_EQ(spool_last_id("bob", vrelery), *point + 1);
}

TEST_F(SpoolTakeTest, HousekeepingDropsOldDeliveredAndExpiredRowsOnly) {
  queue("alice", "keep-me-pending");
  const std::int64_t now = unix_now();
  const std::string day = std::to_string(24 * 60 * 60);
  test::exec_sql(spool,
                 "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
                 "('x', 'delivered-8-days-ago', 1, 0, " + std::to_string(now) + " - 8 * " + day + "),"
                 "('x', 'delivered-yesterday', 1, 0, " + std::to_string(now) + " - " + day + "),"
                 "('x', 'expired', 100, 10, 0),"
                 "('x', 'ttl-still-fresh', " + std::to_string(now) + ", 3600, 0)");

  auto peeked = spool_peek("bob", vrelery);  // no housekeeping on a peek
  ASSERT_TRUE(peeked);
  EXPECT_EQ(test::query_int(spool, "SELECT COUNT(*) FROM messages"), 5);

  auto taken = spool_take("bob", vrelery);
  ASSERT_TRUE(taken);
  EXPECT_EQ(bodies(*taken), (std::vector<std::string>{"alice:keep-me-pending", "x:ttl-still-fresh"}));
  EXPECT_EQ(test::query_int(spool, "SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(test::query_int(spool, "SELECT COUNT(*) FROM messages WHERE body IN "
                                   "('delivered-8-days-ago', 'expired')"),
            0);
}

TEST_F(SpoolTakeTest, ASpoolThatIsNotADatabaseIsAnError) {
  test::write_text(spool, std::string(4096, 'x'));
  for (const bool peek : {false, true}) {
    auto read = peek ? spool_peek("bob", vrelery) : spool_take("bob", vrelery);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("not a database"), std::string::npos) << read.error().message;
  }
  EXPECT_EQ(test::read_text(spool), std::string(4096, 'x'));
}

TEST_F(SpoolTakeTest, InvalidIdentifiersAreRefused) {
  for (const char* id : {"", "..", "a/b"}) {
    EXPECT_FALSE(spool_take(id, vrelery)) << id;
    EXPECT_FALSE(spool_peek(id, vrelery)) << id;
  }
}

}  // namespace
