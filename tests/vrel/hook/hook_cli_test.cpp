// `vrel hook install` as a user runs it, and the exit status of the hook subcommands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/env.hpp"
#include "common/platform/path_text.hpp"
#include "support/env.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "vrel/hook/hook_settings.hpp"

namespace {

using namespace vrel;
using namespace vrel::test;
using nlohmann::ordered_json;

// Makes `dir` the current directory for the life of the object (CTest runs each case in a
// process of its own).
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCurrentDir() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  fs::path saved_;
};

class HookCliTest : public HomeTest {
 protected:
  HookCliTest() { fs::create_directories(project); }
  fs::path project = home.path() / "project";
  fs::path user_home = home.path() / "user";
  // The path the command finds for itself.
  fs::path vrel = fs::canonical(VREL_COMMAND_PATH);
};

TEST_F(HookCliTest, InstallWritesTheProjectSettingsWithThePathOfTheRunningVrel) {
  ScopedCurrentDir in_project(project);
  const auto settings = fs::current_path() / ".claude" / "settings.json";

  const CommandRun first = vrel_command({"hook", "install"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, ordered_json({{"settings_path", path_to_text(settings)},
                                     {"changed", true},
                                     {"backup_path", nullptr}})
                               .dump() + "\n");
  const ordered_json written = ordered_json::parse(read_text(settings));
  EXPECT_EQ(written, hooks_to_add(vrel));
  EXPECT_EQ(written["hooks"]["Stop"][0]["hooks"][0]["command"], hook_command(vrel, "wait"));

  const CommandRun second = vrel_command({"hook", "install", "--project"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("\"changed\":false"), std::string::npos) << second.out;
  EXPECT_EQ(ordered_json::parse(read_text(settings)), written);
}

TEST_F(HookCliTest, InstallForTheUserWritesIntoTheHomeDirectory) {
  ScopedCurrentDir in_project(project);
  set_env(user_home_variable(), path_to_text(user_home));
  const CommandRun run = vrel_command({"hook", "install", "--user"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ordered_json::parse(read_text(user_home / ".claude" / "settings.json")),
            hooks_to_add(vrel));
  EXPECT_FALSE(fs::exists(project / ".claude"));
}

TEST_F(HookCliTest, PrintShowsTheHooksAndWritesNothing) {
  ScopedCurrentDir in_project(project);
  const CommandRun run = vrel_command({"hook", "install", "--print"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ordered_json::parse(run.out), hooks_to_add(vrel));
  EXPECT_FALSE(fs::exists(project / ".claude"));
}

TEST_F(HookCliTest, EveryFailureIsStatusOneWithOneLineOnStandardError) {
  ScopedCurrentDir in_project(project);
  write_text(project / ".claude" / "settings.json", "{not json");
  set_env(user_home_variable(), std::nullopt);
  const std::vector<std::string> cases[] = {
      {"hook"},
      {"hook", "bogus"},
      {"hook", "install", "--bogus"},
      {"hook", "install", "--user", "--project"},
      {"hook", "install", "extra"},
      {"hook", "install"},            // the settings are not JSON
      {"hook", "install", "--user"},  // no home
  };
  for (const auto& args : cases) {
    const CommandRun run = vrel_command(args);
    EXPECT_EQ(run.status, 1) << args.back() << ": " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vrel: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
  EXPECT_EQ(read_text(project / ".claude" / "settings.json"), "{not json");
}

}  // namespace
