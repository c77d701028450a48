// The vrel command as an agent calls it: output, exit status and argument handling.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <string>
#include <vector>

#include "common/platform/child.hpp"
#include "common/platform/process.hpp"
#include "support/perches.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "support/test_listener.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;

class CliTest : public HomeTest {
 protected:
  CliTest() { set_env("VREL", std::nullopt); }
  fs::path vrelery = home.vrelery();
};

TEST_F(CliTest, OutcomesArePrintedAsOneJsonLine) {
  const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"send", "nobody", "hello"}, "{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n"},
      {{"list", "--online-only"}, "{\"online\":[],\"offline\":[]}\n"},
      {{"list", "--live-only", "--include-psyche"}, "{\"online\":[],\"offline\":[]}\n"},
      {{"stop", "ghost"}, "{\"stopped\":[\"ghost\"],\"mode\":\"single\"}\n"},
      {{"stop", "--all"}, "{\"stopped\":[],\"mode\":\"all\"}\n"},
  };
  for (const auto& c : cases) {
    const CommandRun run = vrel_command(c.args);
    EXPECT_EQ(run.status, 0) << c.args[0] << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CliTest, DoctorPrintsItsReportEvenWithFindings) {
  const CommandRun run = vrel_command({"doctor", "--fix"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("{\"checks\":[{\"name\":\"zut layout\"", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
}

TEST_F(CliTest, ErrorsAndUsageMistakesUseTheirExitStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"stop"}, 1},
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"send"}, 2},
      {{"send", "bob"}, 2},
      {{"send", "bob", "--bogus", "x"}, 2},
      {{"list", "--all"}, 2},
  };
  for (const auto& c : cases) {
    const CommandRun run = vrel_command(c.args);
    EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vrel: ", 0), 0u) << run.err;
  }
  EXPECT_EQ(vrel_command({"stop"}).err, "vrel: stop requires an ID or --all\n");
}

TEST_F(CliTest, UsageMistakesSayWhatWentWrongOnLinesThatStartWithVrel) {
  const struct {
    std::vector<std::string> args;
    const char* first_line;
    bool dash_hint;
  } cases[] = {
      {{"sned", "bob", "hi"}, "vrel: unknown subcommand \"sned\"", false},
      {{"send", "bob", "-x"}, nullptr, true},
      {{"send", "bob"}, nullptr, false},
      {{}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const CommandRun run = vrel_command(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    if (c.first_line) {
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line);
    }
    EXPECT_EQ(run.err.find("vrel: put \"--\" before a body that starts with a dash") !=
                  std::string::npos,
              c.dash_hint)
        << run.err;
    EXPECT_NE(run.err.find("vrel: usage: vrel send"), std::string::npos) << run.err;
    // Every line of the usage text carries the prefix.
    for (std::size_t start = 0; start < run.err.size(); start = run.err.find('\n', start) + 1) {
      EXPECT_EQ(run.err.compare(start, 6, "vrel: "), 0) << run.err;
    }
  }
}

TEST_F(CliTest, DurationsMustBeFiniteAndNotNegative) {
  make_perch(vrelery, "bob", std::nullopt, false);
  for (const std::string bad : {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e999", "-1",
                                "-0.5", "soon"}) {
    SCOPED_TRACE(bad);
    const std::vector<std::vector<std::string>> commands = {
        {"inbox", "bob", "--wait", bad},
        {"ring", "--from", "bob", "--timeout", bad, "carol", "hi"},
    };
    for (const auto& args : commands) {
      const CommandRun run = vrel_command(args);
      EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("must be a number of seconds, 0 or more"), std::string::npos)
          << run.err;
    }
    // The hooks fail with status 1, which the host does not take for a message.
    const CommandRun hook = vrel_command({"hook", "wait", "--timeout", bad}, "{}");
    EXPECT_EQ(hook.status, 1) << hook.err;
    EXPECT_EQ(hook.err.find('\n'), hook.err.size() - 1) << hook.err;
  }
  // A finite wait beyond a year still waits at most a year; 0 looks once.
  EXPECT_EQ(vrel_command({"inbox", "bob", "--wait", "0"}).status, 0);
}

// Whatever an error quotes from outside (an identifier, an argument) stays on its one line.
TEST_F(CliTest, ErrorsQuotingOutsideTextStayOneLine) {
  const struct {
    std::vector<std::string> args;
    const char* line;  // the whole first line of standard error
    int status;
  } cases[] = {
      {{"join", "a\nb"},
       "vrel: invalid agent identifier \"a\\nb\": it must hold no control character", 1},
      {{"join", "--", "\xE2\x80\xAE" "b\r"},
       "vrel: invalid agent identifier \"\\u202Eb\\r\": it must hold no control character", 1},
      {{"leave", "gh\x1B[2Jost"}, "vrel: no perch for gh\\x1B[2Jost: run vrel join", 1},
      {{"stop", "a/\nb"},
       "vrel: invalid agent identifier \"a/\\nb\": it must be non-empty, neither \".\" nor "
       "\"..\", and hold no slash, backslash or colon",
       1},
      {{"stop", ".."},
       "vrel: invalid agent identifier \"..\": it must be non-empty, neither \".\" nor \"..\", "
       "and hold no slash, backslash or colon",
       1},
      {{"sn\ned", "bob"}, "vrel: unknown subcommand \"sn\\ned\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CommandRun run = vrel_command(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line);
    if (c.status == 1) {
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
  }
}

TEST_F(CliTest, FatalErrorsExitWithOneAndTheirMessage) {
  write_text(home.path() / "plain", "");
  set_env("ZUT_HOME", (home.path() / "plain").string());
  const CommandRun run = vrel_command({"list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("vrel: Failed to create vrelery directory: ", 0), 0u) << run.err;
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"send", "--help"}, {"--version"}}) {
    const CommandRun run = vrel_command(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.out.empty());
    EXPECT_EQ(run.err, "");
  }
  // The general help names every subcommand; a subcommand's help shows its own options.
  const std::string help = vrel_command({"--help"}).out;
  for (const char* name : {"send", "ring", "list", "stop", "listen", "doctor", "join", "leave",
                           "inbox", "whoami", "hook", "mcp", "log", "ui"}) {
    EXPECT_NE(help.find(std::string("\n  ") + name + " "), std::string::npos) << name << "\n" << help;
  }
  EXPECT_NE(vrel_command({"inbox", "--help"}).out.find("--wait"), std::string::npos);
  // One line: the version, and the commit only for a release build (scripts/package).
  const std::string version = vrel_command({"--version"}).out;
  EXPECT_TRUE(std::regex_match(
      version, std::regex("vrel [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [0-9a-f]{40}(-dirty)?\\))?\n")))
      << version;
}

TEST_F(CliTest, BodyFromArgumentsStandardInputAndAfterDoubleDash) {
  make_perch(vrelery, "bob", std::nullopt, false);
  set_env("VREL", "env-sender");
  EXPECT_EQ(vrel_command({"send", "bob", "two", "words"}).status, 0);
  EXPECT_EQ(vrel_command({"send", "--from", "carol", "bob", "-"}, "line 1\nline \"2\"\n").status, 0);
  EXPECT_EQ(vrel_command({"send", "bob", "--", "--not-an-option"}).status, 0);
  EXPECT_EQ(vrel_command({"send", "bob", "after", "--from", "dave"}).status, 0);

  const fs::path spool = vrelery / "bob" / "spool.db";
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages WHERE body = 'two words' AND "
                              "from_id = 'env-sender'"), 1);
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages WHERE body = 'line 1' || char(10) || "
                              "'line \"2\"' AND from_id = 'carol'"), 1);
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages WHERE body = '--not-an-option'"), 1);
  EXPECT_EQ(count_rows(spool, "SELECT COUNT(*) FROM messages WHERE body = 'after' AND "
                              "from_id = 'dave'"), 1);
}

TEST_F(CliTest, ListeningAgentReceivesTheMessageOverTcp) {
  TestListener listener;
  ASSERT_TRUE(listener.is_open());
  make_perch(vrelery, "bob", std::nullopt, true);
  register_agent(vrelery, "bob", listener.address(), current_process_id());
  set_env("VREL", "alice");

  auto received = std::async(std::launch::async, [&] { return listener.accept_and_read_all(); });
  const CommandRun run = vrel_command({"send", "bob", "hello", "bob"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n");
  const std::string payload = "__REPLY_TO__:alice\nhello bob\n";
  EXPECT_EQ(received.get(),
            std::string("\0\0\0", 3) + static_cast<char>(payload.size()) + payload);
  EXPECT_FALSE(fs::exists(vrelery / "bob" / "spool.db"));
}

TEST_F(CliTest, ConcurrentFirstSendsToAFreshPerchAllLand) {
  make_perch(vrelery, "fresh", std::nullopt, false);  // no spool yet
  constexpr int kSenders = 8;
  std::vector<Child> senders;
  for (int i = 0; i < kSenders; ++i) {
    auto child = Child::start({VREL_COMMAND_PATH, {"send", "fresh", "message", std::to_string(i)},
                               std::nullopt, true, true});
    ASSERT_TRUE(child) << child.error().message;
    senders.push_back(std::move(*child));
  }
  for (auto& sender : senders) {
    auto output = sender.wait();
    sender.release();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->exit_code, 0) << output->err;
    EXPECT_EQ(output->out, "{\"target\":\"fresh\",\"status\":\"queued\",\"queued\":true}\n");
  }
  EXPECT_EQ(count_rows(vrelery / "fresh" / "spool.db",
                       "SELECT COUNT(DISTINCT body) FROM messages WHERE body LIKE 'message %'"),
            kSenders);
}

}  // namespace
