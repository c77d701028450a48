// The registry store: lookups that never fail loudly, removal, and the purge of rows whose
// process has died (using real processes: this test's own pid, and reaped children).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>


#include "common/registry/registry.hpp"
#include "common/vrelery/home.hpp"
#include "support/sql.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using vrel::test::exec_sql;
using vrel::test::query_int;
using vrel::test::query_text;

class RegistryTest : public vrel::test::HomeTest {
 protected:
  fs::path vrelery = vrelery_dir();
  fs::path file = vrelery / ".registry";

  // Creates the database through a lookup, then adds rows with `values` such as
  // "('a', '127.0.0.1:1', 5, 'now')".
  void add_rows(const std::string& values) {
    registry_address("nobody", vrelery);
    exec_sql(file, "INSERT INTO agents (id, address, pid, started) VALUES " + values);
  }
  std::string ids() {
    return query_text(file, "SELECT COALESCE(group_concat(id, ','), '') FROM "
                            "(SELECT id FROM agents ORDER BY id)")
        .value_or("?");
  }
};

TEST_F(RegistryTest, LookupWithoutRegistryCreatesAnEmptyOne) {
  EXPECT_EQ(registry_address("alice", vrelery), std::nullopt);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM agents"), 0);
  EXPECT_EQ(query_text(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(registry_pid("alice", vrelery), std::nullopt);
}

TEST_F(RegistryTest, LookupsAndRemovalOfOneAgent) {
  add_rows("('alice', '127.0.0.1:4100', 4242, 'x'), ('bob', '127.0.0.1:4200', 7, 'x')");
  EXPECT_EQ(registry_address("alice", vrelery), "127.0.0.1:4100");
  EXPECT_EQ(registry_pid("alice", vrelery), 4242u);

  EXPECT_EQ(registry_address("carol", vrelery), std::nullopt);
  EXPECT_EQ(registry_pid("carol", vrelery), std::nullopt);
  EXPECT_TRUE(registry_remove("carol", vrelery));  // no row is not an error

  EXPECT_TRUE(registry_remove("alice", vrelery));
  EXPECT_EQ(registry_address("alice", vrelery), std::nullopt);
  EXPECT_EQ(ids(), "bob");
}

TEST_F(RegistryTest, ListenerReplacesItsRowAndRemovesOnlyItsOwn) {
  ASSERT_TRUE(registry_register("alice", "127.0.0.1:4100", 4242, "100", vrelery));
  ASSERT_TRUE(registry_register("alice", "127.0.0.1:4101", 4343, "200", vrelery));
  ASSERT_TRUE(registry_register("bob", "[::1]:4200", 7, "300", vrelery));
  EXPECT_EQ(ids(), "alice,bob");
  EXPECT_EQ(registry_address("alice", vrelery), "127.0.0.1:4101");
  EXPECT_EQ(registry_pid("alice", vrelery), 4343u);
  EXPECT_EQ(query_text(file, "SELECT started FROM agents WHERE id = 'alice'"), "200");

  // The replaced listener's clean-up, or any row that differs in address or pid, stays.
  for (const auto& [address, pid] : {std::pair{"127.0.0.1:4100", 4242u},
                                     std::pair{"127.0.0.1:4101", 4242u},
                                     std::pair{"127.0.0.1:4100", 4343u}}) {
    EXPECT_TRUE(registry_remove_own("alice", address, pid, vrelery));
  }
  EXPECT_EQ(ids(), "alice,bob");
  EXPECT_TRUE(registry_remove_own("alice", "127.0.0.1:4101", 4343, vrelery));
  EXPECT_EQ(ids(), "bob");
}

TEST_F(RegistryTest, PidsOutsideTheUnsigned32BitRangeReadAsNothing) {
  add_rows(
      "('neg', 'a', -1, 'x'), ('big', 'a', 4294967296, 'x'), ('real', 'a', 1.5, 'x'), "
      "('text', 'a', 'abc', 'x'), ('max', 'a', 4294967295, 'x'), ('zero', 'a', 0, 'x')");
  for (const char* id : {"neg", "big", "real", "text"}) {
    EXPECT_EQ(registry_pid(id, vrelery), std::nullopt) << id;
    EXPECT_EQ(registry_address(id, vrelery), "a") << id;
  }
  EXPECT_EQ(registry_pid("max", vrelery), 4294967295u);
  EXPECT_EQ(registry_pid("zero", vrelery), 0u);

  // Unreadable pids are left in place; 0 and 4294967295 name no live process.
  EXPECT_TRUE(registry_prune_dead(vrelery));
  EXPECT_EQ(ids(), "big,neg,real,text");
}

TEST_F(RegistryTest, PruneDeletesExactlyTheDeadRows) {
  EXPECT_TRUE(registry_prune_dead(vrelery));  // empty table
  const auto live = static_cast<std::uint32_t>(::getpid());
  const auto dead1 = test::dead_pid();
  const auto dead2 = test::dead_pid();
  add_rows("('gone1', 'a', " + std::to_string(dead1) + ", 'x'), ('live', 'a', " +
           std::to_string(live) + ", 'x'), ('gone2', 'a', " + std::to_string(dead2) + ", 'x')");
  EXPECT_TRUE(registry_prune_dead(vrelery));
  EXPECT_EQ(ids(), "live");
}

TEST_F(RegistryTest, FileThatIsNotADatabase) {
  test::write_text(file, std::string(2048, '#'));
  EXPECT_EQ(registry_address("alice", vrelery), std::nullopt);
  EXPECT_EQ(registry_pid("alice", vrelery), std::nullopt);
  auto removed = registry_remove("alice", vrelery);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find("not a database"), std::string::npos)
      << removed.error().message;
  auto pruned = registry_prune_dead(vrelery);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message, removed.error().message);
  EXPECT_EQ(test::read_text(file), std::string(2048, '#'));  // left untouched
}

TEST_F(RegistryTest, MissingVreleryDirectoryIsNotCreated) {
  const fs::path elsewhere = home.path() / "absent";
  EXPECT_EQ(registry_address("alice", elsewhere), std::nullopt);
  EXPECT_EQ(registry_pid("alice", elsewhere), std::nullopt);
  EXPECT_FALSE(registry_remove("alice", elsewhere));
  EXPECT_FALSE(registry_prune_dead(elsewhere));
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
