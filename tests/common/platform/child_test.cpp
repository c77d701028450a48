// Child processes: start by name or path, arguments without a shell, input and output pipes,
// exit codes, and a start failure told apart from a failing program.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/platform/child.hpp"
#include "common/platform/os_family.hpp"
#include "common/platform/process.hpp"
#include "support/fake_path.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using vrel::test::FakePath;

TEST(WindowsCommandLine, QuotesEachArgumentForTheRuntimeSplitter) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "git"},
      {{"status", "--porcelain"}, "git status --porcelain"},
      {{""}, "git \"\""},
      {{"two words"}, "git \"two words\""},
      {{"tab\there"}, "git \"tab\there\""},
      {{"say \"hi\""}, "git \"say \\\"hi\\\"\""},
      {{"C:\\dir\\file"}, "git C:\\dir\\file"},              // no blank: left alone
      {{"C:\\my dir\\"}, "git \"C:\\my dir\\\\\""},            // trailing backslash doubled
      {{"a\\\\\"b"}, "git \"a\\\\\\\\\\\"b\""},                  // backslashes before a quote
      {{"a\\b c"}, "git \"a\\b c\""},                          // inner backslash stays single
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line("git", c.args), c.line) << c.line;
  EXPECT_EQ(windows_command_line("C:\\Program Files\\Git\\git.exe", {"x"}),
            "\"C:\\Program Files\\Git\\git.exe\" x");
}

// The stand-in, found on the search path as "git".
ChildCommand fake(std::vector<std::string> args = {}) {
  ChildCommand command;
  command.program = "git";
  command.args = std::move(args);
  return command;
}

Result<ChildOutput> run(const ChildCommand& command) {
  auto child = Child::start(command);
  if (!child) return std::unexpected(child.error());
  auto output = child->wait();
  child->release();
  return output;
}

TEST(Child, PassesArgumentsVerbatimWithoutAShell) {
  FakePath path;
  path.set("FAKE_GIT_MODE", "args");
  ChildCommand command = fake({"", "two words", "$HOME", "*", "a\"b", "x;y|z", "back\\slash"});
  const std::string expected = "[]\n[two words]\n[$HOME]\n[*]\n[a\"b]\n[x;y|z]\n[back\\slash]\n";
  auto output = run(command);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_EQ(output->out, expected);

  command.program = (path.dir() / "git").string();  // a name with a separator is not searched
  output = run(command);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->out, expected);
}

TEST(Child, SearchesALongPathReadOnceToItsLastEntry) {
  FakePath path;
  path.set("FAKE_GIT_MODE", "args");
  // Thousands of characters of entries that hold no program (absent, relative, empty), the
  // stand-in's directory last.
  const char separator = os_family() == OsFamily::Windows ? ';' : ':';
  std::string search;
  for (int i = 0; i < 300; ++i) {
    search += (path.dir() / ("absent-" + std::to_string(i))).string() + separator;
  }
  search += std::string("relative") + separator + separator + path.dir().string();
  path.set("PATH", search);
  auto output = run(fake({"found"}));
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->out, "[found]\n");
}

TEST(Child, FeedsInputWhileDrainingOutput) {
  FakePath path;
  path.set("FAKE_GIT_MODE", "stdin");
  // Larger than any pipe buffer in both directions: writing it all before reading would stall.
  std::string input;
  for (int i = 0; input.size() < (2u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  ChildCommand command = fake();
  command.input = input;
  auto output = run(command);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->out.size(), input.size());
  EXPECT_TRUE(output->out == input);

  command.input = "";  // an empty input is a closed pipe, not a missing one
  output = run(command);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->out, "");
}

TEST(Child, ReportsExitCodesAndUncapturedStreamsStayEmpty) {
  FakePath path;
  path.set("FAKE_GIT_MODE", "print");
  path.set("FAKE_GIT_STDOUT", "out");
  path.set("FAKE_GIT_STDERR", "err");
  for (const int code : {0, 1, 3, 127}) {
    path.set("FAKE_GIT_EXIT", std::to_string(code));
    ChildCommand command = fake();
    auto output = run(command);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->exit_code, code);
    EXPECT_EQ(output->out, "out");
    EXPECT_EQ(output->err, "err");

    command.capture_stdout = false;
    command.capture_stderr = false;
    output = run(command);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->exit_code, code);
    EXPECT_EQ(output->out, "");
    EXPECT_EQ(output->err, "");
  }
}

TEST(Child, StartFailsForAMissingOrUnrunnableProgram) {
  FakePath path(std::vector<std::string>{});
  ChildCommand command;
  command.program = "git";
  EXPECT_FALSE(Child::start(command)) << "nothing named git on the search path";

  vrel::test::write_text(path.dir() / "git", "#!/bin/sh\nexit 0\n");  // not executable
  EXPECT_FALSE(Child::start(command));

  command.program = (path.dir() / "absent").string();
  EXPECT_FALSE(Child::start(command));
}

TEST(Child, TerminateFromAnotherThreadEndsTheChild) {
  FakePath path;
  path.set("FAKE_GIT_MODE", "sleep");
  ChildCommand command = fake();
  auto child = Child::start(command);
  ASSERT_TRUE(child) << child.error().message;
  std::thread killer([&] { child->terminate(); });
  auto output = child->wait();
  killer.join();
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->exit_code, 0);
  // Still unreaped: the identifier names our exited child, not some other process.
  EXPECT_TRUE(process_alive(child->id()));
  child->terminate();  // harmless now
  const auto pid = child->id();
  child->release();
  EXPECT_TRUE(vrel::test::reads_dead_soon(pid));
}

TEST(Child, DoesNotWaitForPipesHeldByTheChildsOwnChildren) {
  FakePath path;
  const auto marker = path.dir() / "grandchild-ended";
  path.set("FAKE_GIT_MODE", "linger");
  path.set("FAKE_GIT_MARKER", marker.string());
  auto output = run(fake());
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_NE(output->out.find("done"), std::string::npos) << output->out;
  // The grandchild keeps writing to the pipes for 10 seconds and leaves the marker as it ends;
  // had the wait gone on while output kept coming, or to the pipes' end, the marker would be
  // there. It ends by itself.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
