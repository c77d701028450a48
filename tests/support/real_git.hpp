// A test home for running real git: a fixed identity, none of the user's or the system's
// configuration, and a helper that builds the seed repository.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/fs.hpp"
#include "common/git/git.hpp"
#include "common/vrelery/home.hpp"
#include "support/temp_home.hpp"

namespace vrel::test {

class RealGitHome : public HomeTest {
 protected:
  RealGitHome() {
    write_text(home.path() / "gitconfig", "");
    set("GIT_CONFIG_NOSYSTEM", "1");
    set("GIT_CONFIG_GLOBAL", (home.path() / "gitconfig").string());
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      set(std::string("GIT_") + who + "_NAME", "Test");
      set(std::string("GIT_") + who + "_EMAIL", "test@example.invalid");
    }
  }
  // Real git is looked for on the search path; without one (as under Wine, where no git for
  // Windows is installed) the test is skipped with the reason.
  void SetUp() override {
    if (!needs_real_git()) return;
    auto version = run_git({"--version"}, std::nullopt, std::chrono::seconds(20));
    if (!version) GTEST_SKIP() << "needs a real git, and none runs here: " << to_text(version.error());
  }
  // False in fixtures of tests that put the stand-in git on the search path instead.
  virtual bool needs_real_git() const { return true; }

  // Sets an environment variable for the life of the test.
  void set(const std::string& name, const std::string& value) { env_.set(name, value); }

  // Runs real git for the test's own setup; a failure fails the test.
  std::string git(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
    auto out = run_git(args, input, std::chrono::seconds(20));
    EXPECT_TRUE(out) << to_text(out.error());
    return out ? *out : std::string();
  }

  // A bare seed at <home>/psyches/tracked/seed whose main branch holds one commit; its path.
  std::string make_seed() {
    const std::string seed = path_to_text(seed_dir());
    git({"init", "-q", "--bare", seed});
    git({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/main"});
    const std::string tree = git({"-C", seed, "mktree"}, std::string());
    const std::string commit = git({"-C", seed, "commit-tree", tree, "-m", "seed"});
    git({"-C", seed, "update-ref", "refs/heads/main", commit});
    return seed;
  }

 private:
  ScopedEnv env_;
};

}  // namespace vrel::test
