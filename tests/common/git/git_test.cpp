// The git runner against a stand-in git, and the host name.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "common/git/git.hpp"
#include "common/platform/os_family.hpp"
#include "support/fake_path.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace std::chrono_literals;
using vrel::test::FakePath;

TEST(GitErrorText, HasTheFixedForms) {
  const struct {
    GitError error;
    std::string text;
  } cases[] = {
      {{GitError::Kind::SpawnFailed, ""}, "git: spawn failed (binary missing?)"},
      {{GitError::Kind::TimedOut, ""}, "git: timed out"},
      {{GitError::Kind::NonzeroExit, "\n fatal: bad\u3000\n"}, "git: nonzero exit: fatal: bad"},
      {{GitError::Kind::NonzeroExit, ""}, "git: nonzero exit: "},
      {{GitError::Kind::Io, "Broken pipe"}, "git: io error: Broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.text);
}

TEST(RunGit, GivesTrimmedDecodedOutputOrTheExitFailure) {
  const struct {
    const char* stdout_text;
    const char* stderr_text;
    int exit;
    std::expected<std::string, std::string> result;  // output, or the untrimmed error text
  } cases[] = {
      {"value\n  \t", "", 0, "value"},
      {" \n\t\u00a0", "noise", 0, ""},  // only white space: success with empty text
      {"a\xff" "b\xc3", "", 0, "a\ufffd" "b\ufffd"},
      {"ignored", "fatal: not a git repository\n", 1, std::unexpected("fatal: not a git repository\n")},
      {"", "bad \xc3(", 2, std::unexpected("bad \ufffd(")},
      {"", "", 127, std::unexpected("")},  // ran, then failed: not a spawn failure
  };
  FakePath path;
  for (const auto& c : cases) {
    path.set("FAKE_GIT_STDOUT", c.stdout_text);
    path.set("FAKE_GIT_STDERR", c.stderr_text);
    path.set("FAKE_GIT_EXIT", std::to_string(c.exit));
    const auto got = run_git({"status"}, std::nullopt, 10s);
    if (c.result) {
      ASSERT_TRUE(got) << to_text(got.error());
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind, GitError::Kind::NonzeroExit);
      EXPECT_EQ(got.error().detail, c.result.error());
    }
  }
}

TEST(RunGit, ShowsANonzeroExitWithoutTheLineBreak) {
  FakePath path;
  path.set("FAKE_GIT_STDERR", "fatal: no such ref\r\n");
  path.set("FAKE_GIT_EXIT", "1");
  const auto got = run_git({"rev-parse", "x"}, std::nullopt, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(to_text(got.error()), "git: nonzero exit: fatal: no such ref");
}

TEST(RunGit, PassesArgumentsAndInputUnchanged) {
  FakePath path;
  path.set("FAKE_GIT_MODE", "args");
  auto got = run_git({"-C", "/some dir/seed", "log", "--format=%H %s", ""}, std::nullopt, 10s);
  ASSERT_TRUE(got) << to_text(got.error());
  EXPECT_EQ(*got, "[-C]\n[/some dir/seed]\n[log]\n[--format=%H %s]\n[]");

  path.set("FAKE_GIT_MODE", "stdin");
  got = run_git({"hash-object", "--stdin"}, std::string("line one\nline two\n"), 10s);
  ASSERT_TRUE(got) << to_text(got.error());
  EXPECT_EQ(*got, "line one\nline two");
}

TEST(RunGit, TerminatesAnOverrunningGitAndReportsTimedOut) {
  FakePath path;
  const auto marker = path.dir() / "slept-to-the-end";
  path.set("FAKE_GIT_MODE", "sleep");
  path.set("FAKE_GIT_STDOUT", "partial output\n");  // printed before the limit: still timed out
  path.set("FAKE_GIT_MARKER", marker.string());
  const auto got = run_git({"fetch"}, std::nullopt, 300ms);
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().kind, GitError::Kind::TimedOut);
  EXPECT_EQ(to_text(got.error()), "git: timed out");
  // Ended, not waited for: the stand-in leaves the marker only when it sleeps to the end.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunGit, DrainsBothPipesOfAChattyGit) {
  FakePath path;
  path.set("FAKE_GIT_MODE", "chatty");
  // A runner that read one pipe after the other would stall until the limit.
  auto got = run_git({"log"}, std::nullopt, 30s);
  ASSERT_TRUE(got) << to_text(got.error());
  EXPECT_EQ(got->size(), 1u << 20);
  EXPECT_EQ(got->find_first_not_of('o'), std::string::npos);

  path.set("FAKE_GIT_EXIT", "3");
  got = run_git({"log"}, std::nullopt, 30s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, GitError::Kind::NonzeroExit);
  EXPECT_EQ(got.error().detail.size(), 1u << 20);
  EXPECT_EQ(got.error().detail.find_first_not_of('e'), std::string::npos);
}

TEST(RunGit, SpawnFailsWhenGitIsMissingOrNotRunnable) {
  FakePath path(std::vector<std::string>{});  // an empty search path
  auto got = run_git({"--version"}, std::nullopt, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, GitError::Kind::SpawnFailed);
  EXPECT_EQ(to_text(got.error()), "git: spawn failed (binary missing?)");

  vrel::test::write_text(path.dir() / "git", "not a program");
  got = run_git({"--version"}, std::nullopt, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, GitError::Kind::SpawnFailed);
}

TEST(HostName, PrefersComputerNameThenHostnameThenUnknown) {
  const struct {
    std::optional<std::string> computername;
    std::string hostname_mode;  // "absent": no hostname program on the search path
    std::string hostname_stdout;
    int hostname_exit;
    std::string expected;
  } cases[] = {
      {" box 7 ", "print", "other\n", 0, " box 7 "},  // used as read, blanks kept
      {"", "print", "  fake-host\r\n", 0, "fake-host"},
      {std::nullopt, "print", "fake-host\n", 0, "fake-host"},
      {std::string("\xff"), "print", "fake-host\n", 0, "fake-host"},  // not Unicode: ignored
      {"", "print", " \n\t", 0, "unknown"},
      {"", "print", "fake-host", 1, "unknown"},
      {"", "absent", "", 0, "unknown"},
  };
  for (const auto& c : cases) {
    if (c.computername == "\xff" && os_family() == OsFamily::Windows) {
      // The environment holds UTF-16 there; the helper would set U+FFFD, which is Unicode.
      std::cout << "case not run on Windows: a COMPUTERNAME that is not Unicode\n";
      continue;
    }
    FakePath path(c.hostname_mode == "absent" ? std::vector<std::string>{}
                                              : std::vector<std::string>{"hostname"});
    path.set("COMPUTERNAME", c.computername);
    path.set("FAKE_HOSTNAME_MODE", c.hostname_mode);
    path.set("FAKE_HOSTNAME_STDOUT", c.hostname_stdout);
    path.set("FAKE_HOSTNAME_STDERR", "hostname: noise\n");
    path.set("FAKE_HOSTNAME_EXIT", std::to_string(c.hostname_exit));
    EXPECT_EQ(host_name(), c.expected) << c.hostname_stdout;
  }
}

}  // namespace
