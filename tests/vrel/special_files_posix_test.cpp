// The operations over a home whose files are FIFOs, links to devices, or named in bytes that are
// not UTF-8: nothing hangs, nothing crashes, nothing is created under a converted name.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/spool/spool_history.hpp"
#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"
#include "support/env.hpp"
#include "support/fifo.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"
#include "vrel/doctor.hpp"
#include "vrel/hook/session_start.hpp"
#include "vrel/join.hpp"
#include "vrel/list.hpp"
#include "vrel/send.hpp"
#include "vrel/stop.hpp"
#include "vrel/ui/ui_state.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using namespace std::chrono_literals;

class SpecialFilesTest : public HomeTest {
 protected:
  SpecialFilesTest() { set_env("VREL", std::nullopt); }
  fs::path vrelery = home.vrelery();
  fs::path status = home.path() / "status";
};

TEST_F(SpecialFilesTest, FifosInPlaceOfSmallFilesNeverHangAnOperation) {
  const fs::path perch = make_perch(vrelery, "bob", std::nullopt, true);
  fs::create_directories(status);
  const std::vector<fs::path> fifos = {perch / "info.json", vrelery / ".session-cache",
                                       status / ".psyche-wrapper-1.pid"};
  for (const auto& fifo : fifos) make_fifo(fifo);

  const struct {
    const char* operation;
    void (*run)();
  } cases[] = {
      {"list", [] { (void)list_result(false, false, false); }},
      {"doctor", [] { (void)doctor_result(true); }},
      {"send", [] { (void)send_result("bob", "alice", "hello"); }},
      {"stop", [] { (void)stop_result(std::string("bob"), false); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(finishes_within(c.run, 30s, fifos)) << c.operation << " waited on a FIFO";
  }
  // A FIFO is no info file, so the stop removed the perch as one without a valid info file.
  EXPECT_FALSE(fs::exists(perch));
}

// A FIFO where a join writes its ready marker, or where the host's environment file should be:
// the join and the session-start hook fail at once with the reason, and the FIFO stays as it is.
TEST_F(SpecialFilesTest, JoinAndSessionStartNeverWaitOnAFifo) {
  const fs::path perch = make_perch(vrelery, "bob", std::nullopt, false);
  const fs::path ready = perch / "ready";
  const fs::path env_file = home.path() / "session-env";
  make_fifo(ready);
  make_fifo(env_file);

  JoinRequest request;
  request.id = "bob";
  Result<JoinOutcome> joined = make_error("not run");
  EXPECT_TRUE(finishes_within([&] { joined = join_result(request); }, 30s, {ready}))
      << "join waited on a FIFO ready marker";
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message.find("ready"), std::string::npos) << joined.error().message;
  EXPECT_TRUE(fs::is_fifo(ready));

  const HookInput input{"session-1", home.path().string(), "SessionStart", {}, {}, {}};
  const auto env = env_table({{"CLAUDE_ENV_FILE", env_file.string()}});
  Result<std::string> started = make_error("not run");
  EXPECT_TRUE(finishes_within([&] { started = hook_session_start(input, "carol", env); }, 30s,
                              {env_file}))
      << "session-start waited on a FIFO environment file";
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message.rfind("cannot write CLAUDE_ENV_FILE: ", 0), 0u)
      << started.error().message;
  EXPECT_TRUE(fs::is_fifo(env_file));
}

TEST_F(SpecialFilesTest, AFifoInPlaceOfASpoolNeverHangsTheHistory) {
  make_perch(vrelery, "bob", std::nullopt, false);
  const std::vector<fs::path> fifos = {vrelery / "bob" / "spool.db"};
  make_fifo(fifos[0]);
  EXPECT_TRUE(finishes_within(
      [] {
        HistoryReader reader(vrelery_dir(), {});
        reader.read([](const HistoryMessage&) { return true; });
        (void)ui::agent_views(vrelery_dir());
      },
      30s, fifos));
}

TEST_F(SpecialFilesTest, InfoFileLinkedToAnEndlessDeviceIsUnreadable) {
  const fs::path perch = make_perch(vrelery, "bob", std::nullopt, true);
  fs::create_symlink("/dev/zero", perch / "info.json");
  EXPECT_FALSE(read_info(perch));
  const ListOutcome outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].state, "unknown");
}

TEST_F(SpecialFilesTest, NamesThatAreNotUtf8AreNeverActedOnUnderAnotherName) {
  const std::string raw = "al\xFF" "ice";
  const fs::path perch = make_perch(vrelery, raw, info_text("listener", "\"text\""), true);
  write_text(perch / "keep", "");

  EXPECT_TRUE(list_result(false, false, false).online.empty());
  (void)doctor_result(false);
  const auto stopped = stop_result(raw, false);
  EXPECT_FALSE(stopped.has_value());

  // The perch is as it was, and no perch appeared under the converted name.
  EXPECT_TRUE(fs::exists(perch / "keep"));
  EXPECT_TRUE(fs::exists(perch / "ready"));
  EXPECT_FALSE(fs::exists(perch / "spool.db"));
  EXPECT_FALSE(fs::exists(vrelery / "al\xEF\xBF\xBDice"));
}

}  // namespace
