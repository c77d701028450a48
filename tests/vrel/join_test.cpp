// Joining, leaving and asking who one is, through the vrel command, against real files and real
// processes; and what send, list and the doctor make of a joined agent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/process.hpp"
#include "common/types/info_json.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using Json = nlohmann::json;

class JoinTest : public HomeTest {
 protected:
  JoinTest() { set_env("VREL", std::nullopt); }
  fs::path vrelery = home.vrelery();

  // Runs vrel and gives its JSON line; a failing run fails the test.
  Json ok(const std::vector<std::string>& args) {
    const CommandRun run = vrel_command(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    EXPECT_EQ(run.err, "");
    return Json::parse(run.out, nullptr, false);
  }
};

TEST_F(JoinTest, AJoinedAgentIsSeenBySendListAndDoctor) {
  const std::string me = std::to_string(current_process_id());
  EXPECT_EQ(vrel_command({"join", "bob"}).out,
            "{\"id\":\"bob\",\"state\":\"listener\",\"pid\":" + me + ",\"pending\":0}\n");

  const fs::path perch = vrelery / "bob";
  const auto info = read_info(perch);
  ASSERT_TRUE(info) << read_text(perch / "info.json");
  EXPECT_EQ(info->vrel_id, "bob");
  EXPECT_EQ(numeric_pid(*info), current_process_id());
  EXPECT_EQ(info->parent_pid, parent_process_id(current_process_id()));
  EXPECT_EQ(info->mode, "cli");
  EXPECT_EQ(info->session_id, "");
  EXPECT_EQ(info->started.size(), 20u) << info->started;  // 2026-12-16T10:53:20Z
  EXPECT_EQ(info->started.back(), 'Z');
  EXPECT_TRUE(info->cwd && !info->cwd->empty());
  EXPECT_TRUE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::is_directory(perch / "inbox"));
  EXPECT_TRUE(fs::exists(perch / "spool.db"));

  EXPECT_EQ(ok({"send", "--from", "alice", "bob", "hello"})["status"], "sent");
  const Json list = ok({"list"});
  ASSERT_EQ(list["online"].size(), 1u) << list;
  EXPECT_EQ(list["online"][0]["id"], "bob");
  EXPECT_EQ(list["online"][0]["pending"], 1);
  EXPECT_EQ(list["online"][0]["state"], "listener");

  const Json report = ok({"doctor"});
  std::map<std::string, std::string> status;
  for (const auto& check : report["checks"]) status[check["name"]] = check["status"];
  EXPECT_EQ(status["zut layout"], "pass") << report;
  EXPECT_EQ(status["stale perches"], "pass") << report;
}

TEST_F(JoinTest, OptionsAreRecordedAndTheSessionCacheKeepsOneLinePerSession) {
  SleepingChild agent;
  const std::string pid = std::to_string(agent.pid());
  const Json joined = ok({"join", "carol", "--state", "live", "--pid", pid, "--session", "s-1",
                          "--mode", "mcp"});
  EXPECT_EQ(joined, Json::parse(R"({"id":"carol","state":"live","pid":)" + pid + R"(,"pending":0})"));
  const auto info = read_info(vrelery / "carol");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, PerchState::Live);
  EXPECT_EQ(info->mode, "mcp");
  EXPECT_EQ(info->session_id, "s-1");
  EXPECT_EQ(info->parent_pid, current_process_id());  // the agent's own parent: this test

  ok({"join", "dave", "--session", "s-2"});
  ok({"join", "erin", "--session", "s-1"});  // the session now belongs to erin
  EXPECT_EQ(read_text(vrelery / ".session-cache"), "s-2\tdave\ns-1\terin\n");

  set_env("VREL", "carol");
  EXPECT_EQ(vrel_command({"whoami"}).out, "{\"vrel_id\":\"carol\",\"is_live\":true}\n");
  set_env("VREL", "dave");
  EXPECT_EQ(vrel_command({"whoami"}).out, "{\"vrel_id\":\"dave\",\"is_live\":false}\n");
  EXPECT_EQ(ok({"join"})["id"], "dave");  // the ID defaults to $VREL
}

TEST_F(JoinTest, BadIdentifiersAreRefusedAndNothingIsWritten) {
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "a\\b", "a:b", " bob", "bob ",
                                        "bo\tb", "bo\x01" "b", "bob\n", "bo\x7f" "b"};
  for (const auto& id : bad) {
    const CommandRun run = vrel_command({"join", id});
    EXPECT_EQ(run.status, 1) << "[" << id << "]";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vrel: invalid agent identifier", 0), 0u) << run.err;
  }
  EXPECT_FALSE(fs::exists(vrelery) && !fs::is_empty(vrelery));
  EXPECT_EQ(vrel_command({"join"}).status, 2);  // neither ID nor $VREL
  EXPECT_EQ(vrel_command({"join", "bob", "--state", "idle"}).status, 2);
  EXPECT_EQ(vrel_command({"join", "bob", "--session", "a\tb"}).status, 1);
}

TEST_F(JoinTest, AnIdHeldByAnotherLiveProcessIsRefusedUnlessForced) {
  SleepingChild other;
  const std::string pid = std::to_string(other.pid());
  ok({"join", "bob", "--pid", pid});
  ok({"join", "bob", "--pid", pid});  // the same process again: fine

  const CommandRun refused = vrel_command({"join", "bob"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "vrel: agent bob is already running as pid " + pid + "\n");
  EXPECT_EQ(read_info_pid(vrelery / "bob"), other.pid());

  EXPECT_EQ(ok({"join", "bob", "--force"})["pid"], current_process_id());
  // A dead recorded process does not hold the identifier.
  ok({"join", "carol", "--pid", std::to_string(dead_pid())});
  EXPECT_EQ(ok({"join", "carol"})["pid"], current_process_id());
}

TEST_F(JoinTest, LeaveGoesOfflineAndKeepsTheQueuedMail) {
  ok({"join", "bob"});
  register_agent(vrelery, "bob", "127.0.0.1:9", current_process_id());
  write_text(vrelery / "bob" / ".idle-ready", "");

  EXPECT_EQ(vrel_command({"leave", "bob"}).out, "{\"id\":\"bob\",\"left\":true}\n");
  const fs::path perch = vrelery / "bob";
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_FALSE(fs::exists(perch / ".idle-ready"));
  EXPECT_EQ(count_rows(vrelery / ".registry", "SELECT COUNT(*) FROM agents WHERE id = 'bob'"), 0);
  EXPECT_TRUE(fs::exists(perch / "info.json"));

  EXPECT_EQ(ok({"send", "--from", "alice", "bob", "while", "away"})["status"], "queued");
  const Json list = ok({"list"});
  ASSERT_EQ(list["offline"].size(), 1u) << list;
  EXPECT_EQ(list["offline"][0]["pending"], 1);
  ok({"join", "bob"});
  const Json inbox = ok({"inbox", "bob"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox;
  EXPECT_EQ(inbox["messages"][0]["body"], "while away");

  const CommandRun ghost = vrel_command({"leave", "ghost"});
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.err, "vrel: no perch for ghost: run vrel join\n");
}

TEST_F(JoinTest, WhoamiWithoutVrelIsAnError) {
  const CommandRun run = vrel_command({"whoami"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "vrel: VREL is not set (run vrel join, or start the agent through its session hook)\n");
}

}  // namespace
