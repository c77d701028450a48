// Several processes queueing to one brand-new perch at the same moment: every message lands and
// no sender sees an error, although they all create and configure the same spool at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "sql.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;

class SpoolConcurrencyTest : public vrel::test::HomeTest {};

TEST_F(SpoolConcurrencyTest, SimultaneousFirstSendsFromManyProcessesAllLand) {
  constexpr int kSenders = 8;
  constexpr int kEach = 20;
  const fs::path vrelery = vrelery_dir();

  std::vector<pid_t> children;
  {
    test::StartGate gate;
    for (int i = 0; i < kSenders; ++i) {
      const pid_t pid =
          gate.spawn({"enqueue", "target", "s" + std::to_string(i), std::to_string(kEach)});
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    gate.release();
  }
  for (const pid_t pid : children) EXPECT_EQ(test::reap(pid), 0) << "sender " << pid;

  const fs::path spool = vrelery / "target" / "spool.db";
  EXPECT_EQ(test::query_int(spool, "SELECT COUNT(DISTINCT body) FROM messages"),
            kSenders * kEach);
  EXPECT_EQ(spool_pending_count("target", vrelery), kSenders * kEach);
  EXPECT_EQ(test::query_text(spool, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(fs::exists(vrelery / "target" / ".has-messages"));
}

}  // namespace
