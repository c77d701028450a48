// Installing the hooks into a settings file on disk.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/platform/os_family.hpp"
#include "common/platform/path_text.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "vrel/hook/hook_settings.hpp"
#include "vrel/hook/install.hpp"

namespace {

using namespace vrel;
using nlohmann::ordered_json;

const char* const kUserSettings = R"({
  "model": "opus",
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "guard.sh"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]
  },
  "env": {"FOO": "bar"}
}
)";

class InstallTest : public test::HomeTest {
 protected:
  std::filesystem::path project = home.path() / "project";
  std::filesystem::path settings = project / ".claude" / "settings.json";
  std::filesystem::path backup = project / ".claude" / "settings.json.bak";
  std::filesystem::path vrel = home.path() / "bin" / "vrel";
};

TEST_F(InstallTest, MergesIntoExistingSettingsKeepsABackupAndIsIdempotent) {
  test::write_text(settings, kUserSettings);

  const auto first = install_hooks(settings, vrel);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->backup_path, backup);
  EXPECT_EQ(test::read_text(backup), kUserSettings);

  const std::string written = test::read_text(settings);
  const ordered_json merged = ordered_json::parse(written);  // valid JSON, or the test throws
  const ordered_json before = ordered_json::parse(kUserSettings);
  EXPECT_EQ(merged["model"], "opus");
  EXPECT_EQ(merged["env"], before["env"]);
  EXPECT_EQ(merged["hooks"]["PreToolUse"], before["hooks"]["PreToolUse"]);
  EXPECT_EQ(merged["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(merged["hooks"]["Stop"][0], before["hooks"]["Stop"][0]);
  for (const auto& registration : hook_registrations()) {
    const std::string event(registration.event);
    EXPECT_EQ(merged["hooks"][event].back(), hooks_to_add(vrel)["hooks"][event][0]) << event;
  }

  const auto second = install_hooks(settings, vrel);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->backup_path, std::nullopt);
  EXPECT_EQ(test::read_text(settings), written);
  EXPECT_EQ(test::read_text(backup), kUserSettings);

  // A vrel that moved: its hooks are rewritten in place, nothing is added.
  const auto moved = install_hooks(settings, home.path() / "elsewhere" / "vrel");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(moved->changed);
  EXPECT_EQ(test::read_text(backup), written);
  const ordered_json rewritten = ordered_json::parse(test::read_text(settings));
  EXPECT_EQ(rewritten["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(rewritten["hooks"]["SessionStart"].size(), 1u);
}

TEST_F(InstallTest, CreatesTheSettingsFileAndItsDirectory) {
  const auto outcome = install_hooks(settings, vrel);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->changed);
  EXPECT_EQ(outcome->backup_path, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(ordered_json::parse(test::read_text(settings)), hooks_to_add(vrel));
  EXPECT_EQ(install_outcome_json(*outcome),
            ordered_json({{"settings_path", path_to_text(settings)},
                          {"changed", true},
                          {"backup_path", nullptr}})
                .dump());
}

TEST_F(InstallTest, SettingsThatAreNotJsonOfTheRightShapeAreLeftAlone) {
  const std::size_t deep = 100000;  // 200 KB of nested arrays: once enough to crash the reader
  const std::string cases[] = {
      "{\"model\": \"opus\",}\n",
      "{\"hooks\": ",
      "",
      "\xff\xfe{}",
      "[\"not\", \"an object\"]",
      "{\"hooks\": [\"wrong\"]}",
      "{\"hooks\": {\"Stop\": \"wrong\"}}",
      std::string("{\"model\": \"opus\"}\0{\"junk\": 1}\n", 30),  // a NUL, then more
      "{\"model\": " + std::string(deep, '[') + std::string(deep, ']') + "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    test::write_text(settings, text);
    const auto outcome = install_hooks(settings, vrel);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message.rfind("settings left unchanged: ", 0), 0u)
        << outcome.error().message;
    EXPECT_EQ(test::read_text(settings), text);
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
}

TEST_F(InstallTest, ALinkedSettingsFileKeepsItsLink) {
  if (os_family() == OsFamily::Windows) GTEST_SKIP() << "symbolic links need a privilege there";
  const auto dotfiles = home.path() / "dotfiles" / "settings.json";
  test::write_text(dotfiles, "{\"model\": \"opus\"}\n");
  std::filesystem::create_directories(settings.parent_path());
  std::filesystem::create_symlink(dotfiles, settings);

  ASSERT_TRUE(install_hooks(settings, vrel));
  EXPECT_TRUE(std::filesystem::is_symlink(settings));
  EXPECT_EQ(ordered_json::parse(test::read_text(dotfiles))["model"], "opus");
  EXPECT_TRUE(ordered_json::parse(test::read_text(dotfiles)).contains("hooks"));
}

TEST_F(InstallTest, TheUserSettingsLieInTheUsersHome) {
  const std::string variable = user_home_variable();
  const auto user = settings_path(SettingsScope::User, project,
                                  test::env_table({{variable, path_to_text(home.path())}}));
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, home.path() / ".claude" / "settings.json");
  EXPECT_EQ(settings_path(SettingsScope::Project, project, test::env_table({})).value(), settings);

  for (const auto& env : {test::env_table({}), test::env_table({{variable, ""}}),
                          test::env_table({{variable, "\xFF"}})}) {
    const auto none = settings_path(SettingsScope::User, project, env);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find(variable), std::string::npos) << none.error().message;
  }
}

}  // namespace
