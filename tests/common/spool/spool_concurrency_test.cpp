// Several processes queueing to one brand-new perch at the same moment: every message lands and
// no sender sees an error, although they all create and configure the same spool at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "support/sql.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;

class SpoolConcurrencyTest : public vrel::test::HomeTest {};

TEST_F(SpoolConcurrencyTest, SimultaneousFirstSendsFromManyProcessesAllLand) {
  constexpr int kSenders = 8;
  constexpr int kEach = 20;
  const fs::path vrelery = vrelery_dir();

  // Every sender waits for the gate file, so that all of them begin at the same moment.
  const fs::path gate = home.path() / "go";
  std::vector<Child> children;
  for (int i = 0; i < kSenders; ++i) {
    children.push_back(test::start_test_child(
        {"await-file", gate.string(), "enqueue", "target", "s" + std::to_string(i),
         std::to_string(kEach)}));
  }
  test::write_text(gate, "");
  for (auto& child : children) {
    auto output = child.wait();
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->exit_code, 0) << output->err;
  }

  const fs::path spool = vrelery / "target" / "spool.db";
  EXPECT_EQ(test::query_int(spool, "SELECT COUNT(DISTINCT body) FROM messages"),
            kSenders * kEach);
  EXPECT_EQ(spool_pending_count("target", vrelery), kSenders * kEach);
  EXPECT_EQ(test::query_text(spool, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(fs::exists(vrelery / "target" / ".has-messages"));
}

}  // namespace
