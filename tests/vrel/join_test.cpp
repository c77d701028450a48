// Joining, leaving and asking who one is, through the vrel command, against real files and real
// processes; and what send, list and the doctor make of a joined agent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/os_family.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/process.hpp"
#include "common/spool/spool.hpp"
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
  const std::vector<std::string> bad = {
      "", ".", "..", "a/b", "a\\b", "a:b", " bob", "bob ", "bo\tb", "bo\x01" "b", "bob\n",
      "bo\x7f" "b",
      // The home's own entries, and any name like them; a name that reads as an option.
      ".registry", ".session-cache", ".session-cache.lock", ".hidden", "-rf", "--help",
      // Look-alikes: zero-width space, right-to-left override, byte-order mark, soft hyphen,
      // zero-width joiner, a tag character.
      "bo\xE2\x80\x8B" "b", "\xE2\x80\xAE" "bob", "\xEF\xBB\xBF" "bob", "bo\xC2\xAD" "b",
      "bo\xE2\x80\x8D" "b", "bob\xF3\xA0\x80\x81"};
  for (const auto& id : bad) {
    const CommandRun run = vrel_command({"join", "--", id});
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

TEST_F(JoinTest, NewNamesFollowTheRuleWhereverTheyComeFromWhileOldPerchesStayUsable) {
  // A sender is a new name too; so is the name a session-start hook joins under.
  for (const std::string sender : {".registry", "-x", "a\xE2\x80\x8B" "b"}) {
    const CommandRun run = vrel_command({"send", "--from", sender, "bob", "hi"});
    EXPECT_EQ(run.status, 1) << sender;
    EXPECT_EQ(run.err, "vrel: sender identifier is not a valid agent identifier\n");
  }
  const std::string hook_input = R"({"session_id":"s","cwd":"/tmp","hook_event_name":"SessionStart"})";
  const CommandRun hooked =
      vrel_command({"hook", "session-start", "--id", ".session-cache"}, hook_input);
  EXPECT_EQ(hooked.status, 1);
  EXPECT_EQ(hooked.err.rfind("vrel: invalid agent identifier \".session-cache\": it must not "
                             "begin with \".\"", 0),
            0u)
      << hooked.err;
  EXPECT_FALSE(fs::exists(vrelery / ".session-cache"));

  // A perch named before the rule existed is still read, left and stopped.
  SleepingChild old_agent;  // ended by the stop below
  make_perch(vrelery, ".old", info_text("listener", std::to_string(old_agent.pid())), true);
  ASSERT_TRUE(spool_enqueue(".old", "bob", "still here", vrelery));
  EXPECT_EQ(ok({"inbox", ".old"})["messages"][0]["body"], "still here");
  EXPECT_EQ(ok({"leave", ".old"})["left"], true);
  EXPECT_EQ(ok({"stop", ".old"})["stopped"], Json::array({".old"}));
  EXPECT_TRUE(old_agent.ended_by_kill());
}

// Joins of one identifier at once, each for another live process: exactly one takes it, every
// other one is told who holds it. The joins are let go at one moment (each waits for a file
// before it starts `vrel join`), round after round.
TEST_F(JoinTest, ConcurrentJoinsOfOneIdentifierAreExclusive) {
  constexpr int kJoins = 20;
  // Each round starts 40 processes: fewer rounds where starting one is slow (Wine).
  const int rounds = os_family() == OsFamily::Windows ? 3 : 8;
  std::vector<std::unique_ptr<SleepingChild>> holders;
  for (int i = 0; i < kJoins; ++i) holders.push_back(std::make_unique<SleepingChild>());
  for (int round = 0; round < rounds; ++round) {
    const std::string id = "dup-" + std::to_string(round);
    SCOPED_TRACE(id);
    const fs::path go = home.path() / ("go-" + id);
    std::vector<Child> joins;
    for (const auto& holder : holders) {
      joins.push_back(start_test_child({"await-file", path_to_text(go), "run", VREL_COMMAND_PATH,
                                        "join", id, "--pid", std::to_string(holder->pid())}));
    }
    write_text(go, "");
    int joined = 0;
    std::string winner;
    for (Child& join : joins) {
      auto run = join.wait();
      join.release();
      ASSERT_TRUE(run) << run.error().message;
      if (run->exit_code == 0) {
        ++joined;
        winner = std::to_string(Json::parse(run->out)["pid"].get<std::uint32_t>());
      } else {
        EXPECT_EQ(run->exit_code, 1) << run->err;
        EXPECT_NE(run->err.find("vrel: agent " + id + " is already running as pid "),
                  std::string::npos)
            << run->err;
      }
    }
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(std::to_string(read_info_pid(vrelery / id).value_or(0)), winner);
  }
}

// Nothing outside the home is created, written or truncated through a link inside it, whichever
// entry the link stands for.
TEST_F(JoinTest, NothingOutsideTheHomeIsWrittenThroughALinkInIt) {
  if (const auto why = symlinks_unavailable(home.path())) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  const std::string me = std::to_string(current_process_id());
  enum Target { Directory, File, Missing };  // what the link leads to
  const struct {
    const char* what;
    const char* entry;  // where the link stands, below the home
    Target target;
    bool perch;         // make the perch bob (running) first
    std::vector<std::string> command;
    int status;         // the command's exit status
  } cases[] = {
      {"perch", "vrelery/bob", Directory, false, {"join", "bob"}, 1},
      {"vrelery", "vrelery", Directory, false, {"join", "bob"}, 1},
      {"ready marker", "vrelery/bob/ready", File, true, {"join", "bob"}, 1},
      {"info file", "vrelery/bob/info.json", File, true, {"join", "bob"}, 0},
      {"session cache lock", "vrelery/.session-cache.lock", Missing, false,
       {"join", "bob", "--session", "s-1"}, 1},
      {"spool", "vrelery/bob/spool.db", Missing, true, {"send", "--from", "alice", "bob", "hi"}, 1},
      {"registry", "vrelery/.registry", Missing, true, {"send", "--from", "alice", "bob", "hi"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome fresh;
    const fs::path outside = make_temp_dir();
    const fs::path target = outside / "target";
    if (c.target == Directory) fs::create_directories(target);
    if (c.target == File) write_text(target, "keep");
    const fs::path link = fresh.path() / c.entry;
    if (c.perch) make_perch(fresh.vrelery(), "bob", info_text("listener", me), true);
    fs::create_directories(link.parent_path());
    fs::remove(link);
    if (c.target == Directory) {
      fs::create_directory_symlink(target, link);
    } else {
      fs::create_symlink(target, link);
    }

    const CommandRun run = vrel_command(c.command);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> outside_entries;
    for (const auto& entry : fs::directory_iterator(outside)) {
      outside_entries.push_back(entry.path().filename().string());
    }
    switch (c.target) {
      case Directory:
        EXPECT_TRUE(fs::is_empty(target)) << "written through the link";
        break;
      case File:
        EXPECT_EQ(read_text(target), "keep") << "written through the link";
        EXPECT_EQ(outside_entries, std::vector<std::string>{"target"});
        break;
      case Missing:
        // No database, journal or lock file was made where the link leads.
        EXPECT_EQ(outside_entries, std::vector<std::string>{}) << "created through the link";
        break;
    }
    fs::remove_all(outside);
  }
}

// After `leave` the name is free: another process may take it although the one that left
// still lives.
TEST_F(JoinTest, LeaveFreesTheNameForAnotherProcess) {
  SleepingChild shell;
  SleepingChild other;
  ok({"join", "carol", "--pid", std::to_string(shell.pid())});
  EXPECT_EQ(vrel_command({"join", "carol", "--pid", std::to_string(other.pid())}).status, 1);
  ok({"leave", "carol"});
  EXPECT_EQ(ok({"join", "carol", "--pid", std::to_string(other.pid())})["pid"], other.pid());
  EXPECT_EQ(read_info_pid(vrelery / "carol"), other.pid());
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
