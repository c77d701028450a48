// The hooks Claude Code runs during a session, driven as it drives them: a real vrel process per
// event with a recorded hook input on standard input, against a temporary home.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/layout_names.hpp"
#include "common/platform/child.hpp"
#include "common/platform/env.hpp"
#include "common/platform/path_text.hpp"
#include "common/platform/process.hpp"
#include "support/env.hpp"
#include "common/sqlite/sqlite.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "vrel/hook/wait.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using nlohmann::json;

// A hook run in the background, as the host runs the waiting hook: started at once, its input
// fed and its end awaited on a thread. Ended on destruction when still running.
class BackgroundHook {
 public:
  BackgroundHook(std::vector<std::string> args, std::string input) {
    auto started =
        Child::start({VREL_COMMAND_PATH, std::move(args), std::move(input), true, true});
    if (!started) {
      ADD_FAILURE() << "cannot start vrel: " << started.error().message;
      return;
    }
    child_ = std::move(*started);
    waiter_ = std::thread([this] {
      auto output = child_.wait();
      run_ = output ? CommandRun{output->exit_code, output->out, output->err}
                    : CommandRun{-1, "", output.error().message};
    });
  }
  ~BackgroundHook() {
    if (waiter_.joinable()) {
      child_.terminate();
      waiter_.join();
    }
    child_.release();
  }
  BackgroundHook(const BackgroundHook&) = delete;
  BackgroundHook& operator=(const BackgroundHook&) = delete;

  std::uint32_t pid() const { return child_.id(); }

  // Waits for the end (the command's own time-out bounds it) and gives its outputs.
  CommandRun finish() {
    if (waiter_.joinable()) waiter_.join();
    return run_;
  }

 private:
  Child child_;
  std::thread waiter_;
  CommandRun run_{-1, "", "not run"};
};

class HookEventsTest : public HomeTest {
 protected:
  HookEventsTest() { fs::create_directories(project); }

  std::string input(const std::string& session, const std::string& event,
                    std::optional<std::string> source = std::nullopt) const {
    json object = {{"session_id", session},
                   {"transcript_path", path_to_text(home.path() / (session + ".jsonl"))},
                   {"cwd", path_to_text(project)},
                   {"hook_event_name", event}};
    if (source) object["source"] = *source;
    if (event == "Stop") object["stop_hook_active"] = false;
    return object.dump();
  }

  CommandRun start(const std::string& session, const std::string& source = "startup",
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"hook", "session-start"};
    args.insert(args.end(), extra.begin(), extra.end());
    return vrel_command(args, input(session, "SessionStart", source));
  }

  static void send(const std::string& target, const std::string& body) {
    const CommandRun run = vrel_command({"send", "--from", "bob", target, body});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  static std::size_t pending(const std::string& id) {
    const CommandRun run = vrel_command({"inbox", id, "--peek"});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? json::parse(run.out)["messages"].size() : 0;
  }

  // Waits (bounded) until the agent's waiter pid file names `pid`.
  bool waiter_recorded(const std::string& id, std::uint32_t pid) const {
    const fs::path pid_file = home.vrelery() / id / std::string(kHookWaitPidFile);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_text(pid_file) == std::to_string(pid)) return true;
      sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path project = home.path() / "My Project";
};

TEST_F(HookEventsTest, SessionStartJoinsExportsAndTellsTheAgentWhoItIs) {
  const fs::path env_file = home.path() / "claude-env";
  set_env("CLAUDE_ENV_FILE", path_to_text(env_file));
  // An agent of an earlier session, gone offline with a message waiting for it.
  ASSERT_EQ(vrel_command({"join", "my-project", "--pid", std::to_string(dead_pid())}).status, 0);
  ASSERT_EQ(vrel_command({"leave", "my-project"}).status, 0);
  send("my-project", "waiting before the session");

  const CommandRun run = start("session-1");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\"my-project\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Messages waiting for you: 1"), std::string::npos) << run.out;
  for (const char* command : {"vrel send", "vrel inbox", "vrel list"}) {
    EXPECT_NE(run.out.find(command), std::string::npos) << command;
  }
  EXPECT_EQ(read_text(env_file), "export VREL=my-project\nexport LIVE=0\n");
  EXPECT_TRUE(fs::exists(home.vrelery() / "my-project" / std::string(kReadyMarker)));
  EXPECT_EQ(read_text(home.vrelery() / std::string(kSessionCacheFile)), "session-1\tmy-project\n");
  // The host process stays behind the agent, so it counts as online.
  const CommandRun list = vrel_command({"list", "--online-only"});
  EXPECT_NE(list.out.find("\"id\":\"my-project\""), std::string::npos) << list.out;
}

TEST_F(HookEventsTest, TwoSessionsInOneFolderGetTwoIdentitiesThatResumeKeeps) {
  const CommandRun first = start("session-1");
  ASSERT_EQ(first.status, 0) << first.err;
  const CommandRun second = start("session-2");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("\"my-project-2\""), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Agents online: my-project."), std::string::npos) << second.out;

  const fs::path env_file = home.path() / "claude-env";
  set_env("CLAUDE_ENV_FILE", path_to_text(env_file));
  for (const char* source : {"resume", "clear", "compact"}) {
    const CommandRun again = start("session-1", source);
    ASSERT_EQ(again.status, 0) << source << ": " << again.err;
    EXPECT_NE(again.out.find("\"my-project\""), std::string::npos) << again.out;
  }
  EXPECT_EQ(read_text(env_file), std::string("export VREL=my-project\nexport LIVE=0\n") +
                                     "export VREL=my-project\nexport LIVE=0\n" +
                                     "export VREL=my-project\nexport LIVE=0\n");

  const CommandRun named = start("session-3", "startup", {"--id", "it's me"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("\"it's me\""), std::string::npos) << named.out;
}

// The start text names a few of the agents online, not all of them: it goes into the model's
// context, and its cost must not grow with the number of agents.
TEST_F(HookEventsTest, TheStartTextNamesAFewOfTheAgentsOnline) {
  const std::string own = std::to_string(current_process_id());
  for (int i = 0; i < 12; ++i) {
    const std::string id = "agent-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_EQ(vrel_command({"join", id, "--pid", own}).status, 0);
  }
  const CommandRun run = start("session-1");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Agents online: agent-00, agent-01, agent-02, agent-03, agent-04, "
                         "agent-05, agent-06, agent-07, agent-08, agent-09 and more (vrel list "
                         "shows them all).\n"),
            std::string::npos)
      << run.out;
}

TEST_F(HookEventsTest, PromptShowsPendingMessagesInOrderAndMarksThemDeliveredOnce) {
  ASSERT_EQ(start("session-1", "startup", {"--id", "alice"}).status, 0);
  const std::string prompt_input = input("session-1", "UserPromptSubmit");

  const CommandRun empty = vrel_command({"hook", "prompt"}, prompt_input);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  send("alice", "first message");
  send("alice", "second\nmessage");
  const CommandRun shown = vrel_command({"hook", "prompt"}, prompt_input);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  const auto first = shown.out.find("first message");
  const auto second = shown.out.find("second\nmessage");
  ASSERT_NE(first, std::string::npos) << shown.out;
  ASSERT_NE(second, std::string::npos) << shown.out;
  EXPECT_LT(first, second);
  EXPECT_NE(shown.out.find("From bob at "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("2 new messages for alice"), std::string::npos) << shown.out;
  EXPECT_EQ(pending("alice"), 0u);

  const CommandRun again = vrel_command({"hook", "prompt"}, prompt_input);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
}

TEST_F(HookEventsTest, WaitTimesOutQuietly) {
  ASSERT_EQ(start("session-1", "startup", {"--id", "alice"}).status, 0);
  const CommandRun run =
      vrel_command({"hook", "wait", "--timeout", "0"}, input("session-1", "Stop"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(HookEventsTest, AnOlderWaiterYieldsAndTheNewerWakesTheSessionWithTheMail) {
  ASSERT_EQ(start("session-1", "startup", {"--id", "alice"}).status, 0);
  const std::vector<std::string> args{"hook", "wait", "--timeout", "120"};
  const std::string stop_input = input("session-1", "Stop");

  BackgroundHook older(args, stop_input);
  ASSERT_TRUE(waiter_recorded("alice", older.pid()));
  BackgroundHook newer(args, stop_input);
  ASSERT_TRUE(waiter_recorded("alice", newer.pid()));
  const CommandRun yielded = older.finish();
  EXPECT_EQ(yielded.status, 0) << yielded.err;
  EXPECT_EQ(yielded.err, "");

  send("alice", "wake up");
  const CommandRun woken = newer.finish();
  EXPECT_EQ(woken.status, 2) << woken.err;
  EXPECT_EQ(woken.out, "");
  EXPECT_NE(woken.err.find("From bob at "), std::string::npos) << woken.err;
  EXPECT_NE(woken.err.find("wake up"), std::string::npos) << woken.err;
  EXPECT_EQ(pending("alice"), 0u);
}

TEST_F(HookEventsTest, SessionEndLeavesAndKeepsTheMailAndTheSessionsName) {
  ASSERT_EQ(start("session-1", "startup", {"--id", "alice"}).status, 0);
  ASSERT_EQ(start("session-2", "startup", {"--id", "carol"}).status, 0);
  const CommandRun run = vrel_command({"hook", "session-end"}, input("session-1", "SessionEnd"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(home.vrelery() / "alice" / std::string(kReadyMarker)));
  EXPECT_TRUE(fs::exists(home.vrelery() / "alice" / std::string(kInfoFile)));
  // The conversation keeps its name for a resume.
  EXPECT_EQ(read_text(home.vrelery() / std::string(kSessionCacheFile)),
            "session-1\talice\nsession-2\tcarol\n");

  send("alice", "for later");
  EXPECT_EQ(pending("alice"), 1u);
  // Ending it again changes nothing; a session that never had an agent has nothing to end.
  EXPECT_EQ(vrel_command({"hook", "session-end"}, input("session-1", "SessionEnd")).status, 0);
  EXPECT_EQ(vrel_command({"hook", "session-end"}, input("session-9", "SessionEnd")).status, 0);
  EXPECT_EQ(pending("alice"), 1u);
}

TEST_F(HookEventsTest, ShownMailIsConfirmedByTheNextEventAndGivenBackWhenTheSessionEndsFirst) {
  ASSERT_EQ(start("session-1", "startup", {"--id", "alice"}).status, 0);
  send("alice", "the build is red");
  const CommandRun shown = vrel_command({"hook", "prompt"}, input("session-1", "UserPromptSubmit"));
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("the build is red"), std::string::npos) << shown.out;
  EXPECT_EQ(pending("alice"), 0u);
  // The session ends before any later event: the model never answered with it.
  ASSERT_EQ(vrel_command({"hook", "session-end"}, input("session-1", "SessionEnd")).status, 0);
  EXPECT_EQ(pending("alice"), 1u);

  // The conversation comes back; its start text and its next prompt agree on the waiting mail.
  const CommandRun resumed = start("session-1", "resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("Messages waiting for you: 1 (they are shown to you with the next "
                             "prompt)"),
            std::string::npos)
      << resumed.out;
  const CommandRun again = vrel_command({"hook", "prompt"}, input("session-1", "UserPromptSubmit"));
  EXPECT_NE(again.out.find("the build is red"), std::string::npos) << again.out;
  // The turn ends (the Stop event starts the waiter): confirmed, so the end gives nothing back.
  ASSERT_EQ(vrel_command({"hook", "wait", "--timeout", "0"}, input("session-1", "Stop")).status, 0);
  ASSERT_EQ(vrel_command({"hook", "session-end"}, input("session-1", "SessionEnd")).status, 0);
  EXPECT_EQ(pending("alice"), 0u);

  // What a waiter took for a host that died (no session end) comes back with the next start.
  ASSERT_EQ(start("session-2", "startup", {"--id", "alice"}).status, 0);
  send("alice", "while idle");
  const CommandRun woken =
      vrel_command({"hook", "wait", "--timeout", "30"}, input("session-2", "Stop"));
  ASSERT_EQ(woken.status, 2) << woken.err;
  EXPECT_EQ(pending("alice"), 0u);
  ASSERT_EQ(start("session-3", "startup", {"--id", "alice"}).status, 0);
  EXPECT_EQ(pending("alice"), 1u);
}

TEST_F(HookEventsTest, ALockedSpoolShowsNothingAndTakesNothing) {
  ASSERT_EQ(start("session-1", "startup", {"--id", "alice"}).status, 0);
  send("alice", "locked in");
  auto db = sqlite::open_database(home.vrelery() / "alice" / "spool.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE"));
  // Bounded by the spool's 5 s busy time-out.
  const CommandRun run = vrel_command({"hook", "prompt"}, input("session-1", "UserPromptSubmit"));
  ASSERT_TRUE(db->exec("ROLLBACK"));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(pending("alice"), 1u);
}

// Two prompt hooks, a waiter started again after each wake-up and an inbox reader all read one
// agent's spool while messages arrive: each message reaches exactly one of them, once.
TEST_F(HookEventsTest, RacingReadersShowEachMessageOnce) {
  constexpr int kMessages = 120;
  ASSERT_EQ(start("session-1", "startup", {"--id", "alice"}).status, 0);
  std::mutex mutex;
  std::map<int, int> seen;
  std::atomic<int> total{0};
  auto count = [&](const std::string& text) {
    static const std::regex body("bob:([0-9]+)");
    std::lock_guard lock(mutex);
    for (std::sregex_iterator it(text.begin(), text.end(), body), end; it != end; ++it) {
      ++seen[std::stoi((*it)[1])];
      ++total;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto busy = [&] { return total < kMessages && std::chrono::steady_clock::now() < deadline; };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (busy()) {
        count(vrel_command({"hook", "prompt"}, input("session-1", "UserPromptSubmit")).out);
      }
    });
  }
  readers.emplace_back([&] {
    while (busy()) count(vrel_command({"inbox", "alice"}).out);
  });
  readers.emplace_back([&] {
    while (busy()) {
      count(vrel_command({"hook", "wait", "--timeout", "1"}, input("session-1", "Stop")).err);
    }
  });
  Child sender = start_test_child({"enqueue", "alice", "bob", std::to_string(kMessages)});
  auto sent = sender.wait();
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->exit_code, 0) << sent->err;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(total, kMessages);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [number, times] : seen) EXPECT_EQ(times, 1) << "bob:" << number;
}

TEST_F(HookEventsTest, BadInputOrHomeIsStatusOneWithOneLine) {
  const std::string good = input("session-1", "SessionStart", "startup");
  const std::vector<std::string> events{"session-start", "prompt", "wait", "session-end"};
  const std::string bad_inputs[] = {"", "not json", "[1]", R"({"cwd":"/","hook_event_name":"Stop"})",
                                    R"({"session_id":7,"cwd":"/","hook_event_name":"Stop"})"};
  // The wait must not block: nothing it fails on should make it wait.
  auto args = [](const std::string& event) {
    return event == "wait" ? std::vector<std::string>{"hook", event, "--timeout", "0"}
                           : std::vector<std::string>{"hook", event};
  };
  auto expect_one_line_failure = [](const CommandRun& run, const std::string& what) {
    EXPECT_EQ(run.status, 1) << what << ": " << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(run.err.rfind("vrel: ", 0), 0u) << what << ": " << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << what << ": " << run.err;
  };
  for (const auto& event : events) {
    for (const auto& bad : bad_inputs) {
      expect_one_line_failure(vrel_command(args(event), bad), event + " " + bad);
    }
  }
  // A session the start hook never saw has no agent to show mail to.
  expect_one_line_failure(vrel_command({"hook", "prompt"}, good), "prompt for an unknown session");
  expect_one_line_failure(vrel_command({"hook", "wait", "--timeout", "0"}, good),
                          "wait for an unknown session");

  const fs::path not_a_dir = home.path() / "a-file";
  write_text(not_a_dir, "");
  set_env("ZUT_HOME", path_to_text(not_a_dir));
  for (const auto& event : events) {
    expect_one_line_failure(vrel_command(args(event), good), event + " in a file");
  }
  set_env("ZUT_HOME", std::nullopt);
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env(user_home_variable(), std::nullopt);
  set_env("LOCALAPPDATA", std::nullopt);
  for (const auto& event : events) {
    expect_one_line_failure(vrel_command(args(event), good), event + " unset home");
  }
}

}  // namespace
