// Listing: selection by state and flags, the online rule, sorting and pending counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/spool/spool.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "vrel/list.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

std::vector<std::string> ids(const std::vector<PerchInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& info : infos) out.push_back(info.id);
  return out;
}

const PerchInfo* find(const std::vector<PerchInfo>& infos, const std::string& id) {
  for (const auto& info : infos) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

class ListTest : public HomeTest {
 protected:
  fs::path vrelery = home.vrelery();
};

TEST_F(ListTest, EmptyVreleryListsNothing) {
  const auto outcome = list_result(false, false, false);
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(ListTest, PerchesAreSelectedSortedAndSplitByTheOnlineRule) {
  const std::string own = std::to_string(current_process_id());
  const std::string dead = std::to_string(dead_pid());
  make_perch(vrelery, "listener", info_text("listener", own), true);
  make_perch(vrelery, "Upper", info_text("capsule", own), true);
  make_perch(vrelery, "no-info", std::nullopt, true);
  make_perch(vrelery, "bad-info", std::string("{\"pid\":"), true);
  make_perch(vrelery, "offline-listener", info_text("listener", own), false);
  make_perch(vrelery, "no-info-no-ready", std::nullopt, false);
  make_perch(vrelery, "dead-pid", info_text("listener", dead), true);
  make_perch(vrelery, "live-parent", info_text("live", dead, own), true);
  make_perch(vrelery, "text-pid", info_text("capsule", "\"4242\""), true);
  make_perch(vrelery, "psyche", info_text("psyche", own), true);
  for (const char* hidden : {"working", "spine", "touch"}) {
    make_perch(vrelery, hidden, info_text(hidden, own), true);
  }
  write_text(vrelery / ".session-cache", "x\tlistener\n");
  write_text(vrelery / ".registry", "");

  const auto all = list_result(false, false, false);
  EXPECT_EQ(ids(all.online), (std::vector<std::string>{"Upper", "bad-info", "listener",
                                                       "live-parent", "no-info", "text-pid"}));
  EXPECT_EQ(ids(all.offline), (std::vector<std::string>{"dead-pid", "offline-listener"}));
  for (const auto& info : all.online) EXPECT_TRUE(info.online) << info.id;
  for (const auto& info : all.offline) EXPECT_FALSE(info.online) << info.id;

  EXPECT_EQ(find(all.online, "no-info")->state, "unknown");
  EXPECT_EQ(find(all.online, "bad-info")->state, "unknown");
  EXPECT_EQ(find(all.online, "Upper")->state, "capsule");
  EXPECT_EQ(find(all.online, "live-parent")->state, "live");
  EXPECT_TRUE(find(all.online, "live-parent")->is_live);
  EXPECT_FALSE(find(all.online, "listener")->is_live);
  EXPECT_EQ(find(all.offline, "offline-listener")->state, "listener");

  const auto online_only = list_result(true, false, false);
  EXPECT_EQ(ids(online_only.online), ids(all.online));
  EXPECT_TRUE(online_only.offline.empty());

  const auto with_psyche = list_result(false, false, true);
  ASSERT_NE(find(with_psyche.online, "psyche"), nullptr);
  EXPECT_EQ(find(with_psyche.online, "psyche")->state, "psyche");

  const auto live_only = list_result(false, true, true);
  EXPECT_EQ(ids(live_only.online), (std::vector<std::string>{"live-parent"}));
  EXPECT_TRUE(live_only.offline.empty());
}

TEST_F(ListTest, PendingCountsComeFromTheSpool) {
  const std::string own = std::to_string(current_process_id());
  make_perch(vrelery, "busy", info_text("listener", own), true);
  make_perch(vrelery, "idle", info_text("listener", own), false);
  ASSERT_TRUE(spool_enqueue("busy", "a", "one", vrelery));
  ASSERT_TRUE(spool_enqueue("busy", "a", "two", vrelery));
  ASSERT_TRUE(spool_enqueue("idle", "a", "three", vrelery));

  const auto outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].pending, 2u);
  ASSERT_EQ(outcome.offline.size(), 1u);
  EXPECT_EQ(outcome.offline[0].pending, 1u);
}

TEST_F(ListTest, SpoolIsOpenedOnlyForListedAgents) {
  make_perch(vrelery, "working", info_text("working", "1"), true);
  make_perch(vrelery, "listed", std::nullopt, true);
  list_result(false, false, false);
  EXPECT_FALSE(fs::exists(vrelery / "working" / "spool.db"));
  EXPECT_TRUE(fs::exists(vrelery / "listed" / "spool.db"));
}

TEST_F(ListTest, ALinkIsNoPerchAndGetsNoSpool) {
  if (const auto why = symlinks_unavailable(home.path())) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  const fs::path outside = make_temp_dir();
  make_perch(outside, "target", info_text("listener", std::to_string(current_process_id())), true);
  fs::create_directories(vrelery);
  fs::create_directory_symlink(outside / "target", vrelery / "linked");
  make_perch(vrelery, "bob", std::nullopt, true);

  const ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(ids(outcome.online), std::vector<std::string>{"bob"});
  EXPECT_TRUE(outcome.offline.empty());
  EXPECT_FALSE(fs::exists(outside / "target" / "spool.db"));
  fs::remove_all(outside);
}

}  // namespace
