// Where the home directory is and what the path operations create.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/platform/os_family.hpp"
#include "common/vrelery/home.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "vrel/error.hpp"

namespace {

using namespace vrel;
using vrel::test::env_table;
using vrel::test::HomeTest;

std::string fatal_text(auto&& call) {
  try {
    call();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no fatal error)";
}

TEST(DefaultHome, WindowsRule) {
  EXPECT_EQ(default_home_windows(env_table({{"LOCALAPPDATA", "C:/L"}, {"USERPROFILE", "C:/U"}})),
            fs::path("C:/L") / "zut");
  EXPECT_EQ(default_home_windows(env_table({{"LOCALAPPDATA", ""}, {"USERPROFILE", "D"}})),
            fs::path("D") / "AppData" / "Local" / "zut");
  EXPECT_EQ(default_home_windows(env_table({{"LOCALAPPDATA", "\xFF"}, {"USERPROFILE", "D"}})),
            fs::path("D") / "AppData" / "Local" / "zut");
  EXPECT_EQ(default_home_windows(env_table({{"USERPROFILE", ""}})),
            fs::path("AppData") / "Local" / "zut");
  EXPECT_EQ(fatal_text([] { default_home_windows(env_table({})); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
  EXPECT_EQ(fatal_text([] { default_home_windows(env_table({{"USERPROFILE", "\xFF"}})); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not "
            "valid unicode");
}

TEST(DefaultHome, PosixRule) {
  EXPECT_EQ(default_home_posix(env_table({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
            fs::path("/x") / "zut");
  EXPECT_EQ(default_home_posix(env_table({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})),
            fs::path("/h") / ".local" / "share" / "zut");
  EXPECT_EQ(default_home_posix(env_table({{"HOME", "/h"}})), fs::path("/h") / ".local/share/zut");
  EXPECT_EQ(fatal_text([] { default_home_posix(env_table({})); }),
            "ZUT_HOME or HOME must be set: environment variable not found");
  EXPECT_EQ(fatal_text([] { default_home_posix(env_table({{"HOME", ""}})); }).rfind(
                "ZUT_HOME or HOME must be set: ", 0),
            0u);
}

TEST_F(HomeTest, ZutHomeWinsAndPathsLieUnderIt) {
  vrel::test::set_env("XDG_DATA_HOME", std::nullopt);
  vrel::test::set_env("HOME", std::nullopt);  // not read while ZUT_HOME is set
  EXPECT_EQ(home_dir(), home.path());
  EXPECT_EQ(vrelery_dir(), home.path() / "vrelery");
  EXPECT_EQ(*perch_dir("a1"), home.path() / "vrelery" / "a1");
  EXPECT_EQ(*ready_path("a1"), home.path() / "vrelery" / "a1" / "ready");
  EXPECT_EQ(*perch_info_path("a1"), home.path() / "vrelery" / "a1" / "info.json");
  EXPECT_EQ(session_cache_path(), home.path() / "vrelery" / ".session-cache");
  EXPECT_EQ(psyche_dir(), home.path() / "psyches" / "tracked");
  EXPECT_EQ(*tracked_agent_dir("a1"), home.path() / "psyches" / "tracked" / "agents" / "a1");
  EXPECT_EQ(*tracked_info_path("a1"),
            home.path() / "psyches" / "tracked" / "agents" / "a1" / "info.json");
  EXPECT_EQ(seed_dir(), home.path() / "psyches" / "tracked" / "seed");
  EXPECT_EQ(status_dir(), home.path() / "status");
}

// The default-home rule of the platform the tests run on: the variable that names the data
// directory, the variable it falls back to, and the message when both are missing.
struct PlatformHomeRule {
  const char* data_variable;
  const char* fallback_variable;
  const char* missing_message;
};

PlatformHomeRule platform_home_rule() {
  if (os_family() == OsFamily::Windows) {
    return {"LOCALAPPDATA", "USERPROFILE",
            "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found"};
  }
  return {"XDG_DATA_HOME", "HOME", "ZUT_HOME or HOME must be set: environment variable not found"};
}

TEST_F(HomeTest, EmptyZutHomeFallsBackToTheDefault) {
  const fs::path data = vrel::test::make_temp_dir();
  vrel::test::set_env("ZUT_HOME", "");
  vrel::test::set_env(platform_home_rule().data_variable, data.string());
  EXPECT_EQ(home_dir(), data / "zut");
  EXPECT_TRUE(fs::is_directory(data / "zut"));
  fs::remove_all(data);
}

TEST_F(HomeTest, MissingHomeVariablesAreFatal) {
  const PlatformHomeRule rule = platform_home_rule();
  vrel::test::set_env("ZUT_HOME", std::nullopt);
  vrel::test::set_env(rule.data_variable, std::nullopt);
  vrel::test::set_env(rule.fallback_variable, std::nullopt);
  EXPECT_EQ(fatal_text([] { perch_dir("a"); }), rule.missing_message);
}

TEST_F(HomeTest, PathOperationsCreateOnlyTheirOwnDirectories) {
  const fs::path fresh = home.path() / "fresh" / "home";
  vrel::test::set_env("ZUT_HOME", fresh.string());
  const auto perch = perch_dir("agent1");
  ASSERT_TRUE(perch);
  EXPECT_TRUE(fs::is_directory(fresh / "vrelery"));
  EXPECT_FALSE(fs::exists(*perch));

  const fs::path seed = seed_dir();
  EXPECT_TRUE(fs::is_directory(fresh / "psyches" / "tracked"));
  EXPECT_FALSE(fs::exists(seed));
  EXPECT_FALSE(fs::exists(fresh / "status"));
  status_dir();
  EXPECT_TRUE(fs::is_directory(fresh / "status"));
}

TEST_F(HomeTest, InvalidIdentifiersHaveNoPath) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:", "/etc", "..\\x"}) {
    EXPECT_FALSE(is_valid_agent_id(id)) << id;
    EXPECT_FALSE(perch_dir(id).has_value()) << id;
    EXPECT_FALSE(ready_path(id).has_value()) << id;
    EXPECT_FALSE(tracked_info_path(id).has_value()) << id;
  }
  for (const char* id : {"a", "...", ".hidden", "agent-1", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_TRUE(is_valid_agent_id(id)) << id;
  }
}

TEST_F(HomeTest, DirectoriesThatCannotBeCreatedAreFatal) {
  vrel::test::write_text(home.path() / "plain", "x");
  vrel::test::set_env("ZUT_HOME", (home.path() / "plain").string());
  EXPECT_EQ(fatal_text([] { vrelery_dir(); }).rfind("Failed to create vrelery directory: ", 0), 0u);
  EXPECT_EQ(fatal_text([] { psyche_dir(); }).rfind("Failed to create psyche directory: ", 0), 0u);
  EXPECT_EQ(fatal_text([] { status_dir(); }).rfind("Failed to create status directory: ", 0), 0u);

  vrel::test::set_env("ZUT_HOME", (home.path() / "plain" / "below").string());
  EXPECT_EQ(fatal_text([] { home_dir(); }).rfind("Failed to create ZUT_HOME directory: ", 0), 0u);
}

}  // namespace
