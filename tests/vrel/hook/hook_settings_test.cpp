// The hooks registered in the host's settings, and how they are merged into what is there.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/os_family.hpp"
#include "support/temp_home.hpp"
#include "vrel/hook/hook_settings.hpp"

namespace {

using namespace vrel;
using nlohmann::ordered_json;

class HookSettingsTest : public test::HomeTest {};

const std::filesystem::path kVrel = "/opt/tools/vrel";

TEST_F(HookSettingsTest, RegistersFourHooksAndOnlyTheStopHookRunsInTheBackground) {
  const ordered_json expected = ordered_json::parse(R"({"hooks":{
    "SessionStart":[{"hooks":[{"type":"command","command":"/opt/tools/vrel hook session-start","timeout":30}]}],
    "UserPromptSubmit":[{"hooks":[{"type":"command","command":"/opt/tools/vrel hook prompt","timeout":30}]}],
    "Stop":[{"hooks":[{"type":"command","command":"/opt/tools/vrel hook wait","timeout":2147483,
                       "async":true,"asyncRewake":true,
                       "rewakeMessage":"Mail arrived on vrel, the local messaging between coding agents:",
                       "rewakeSummary":"vrel: new mail"}]}],
    "SessionEnd":[{"hooks":[{"type":"command","command":"/opt/tools/vrel hook session-end","timeout":30}]}]}})");
  EXPECT_EQ(hooks_to_add(kVrel), expected);
}

TEST_F(HookSettingsTest, TheProgramPathIsQuotedForTheShell) {
  if (os_family() == OsFamily::Windows) {
    EXPECT_EQ(hook_command("C:\\Program Files\\vrel\\vrel.exe", "prompt"),
              "'C:/Program Files/vrel/vrel.exe' hook prompt");
    EXPECT_EQ(hook_command("C:\\tools\\vrel.exe", "wait"), "C:/tools/vrel.exe hook wait");
  } else {
    EXPECT_EQ(hook_command("/home/me/my tools/vrel", "prompt"), "'/home/me/my tools/vrel' hook prompt");
    EXPECT_EQ(hook_command("/home/o'neil/$bin/vrel", "wait"),
              "'/home/o'\\''neil/$bin/vrel' hook wait");
  }
}

TEST_F(HookSettingsTest, RecognisesItsOwnCommandsWhereverVrelLies) {
  const struct {
    const char* command;
    const char* subcommand;
    bool own;
  } cases[] = {
      {"/opt/tools/vrel hook prompt", "prompt", true},
      {"'/home/me/my tools/vrel' hook prompt", "prompt", true},
      {"'/home/o'\\''neil/vrel' hook wait", "wait", true},
      {"\"C:/Program Files/vrel/VREL.EXE\" hook wait --timeout 60", "wait", true},
      {"C:\\\\tools\\\\vrel.exe hook session-end", "session-end", true},
      {"  vrel   hook   session-start  ", "session-start", true},
      {"/opt/tools/vrel hook prompt", "wait", false},
      {"/opt/tools/vrel hook", "prompt", false},
      {"/opt/tools/vrel send bob hook prompt", "prompt", false},
      {"/opt/tools/vrelx hook prompt", "prompt", false},
      {"/opt/vrel/other hook prompt", "prompt", false},
      {"echo vrel hook prompt", "prompt", false},
      {"'/opt/tools/vrel hook prompt", "prompt", false},
      {"", "prompt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_hook_command(c.command, c.subcommand), c.own) << c.command;
  }
}

TEST_F(HookSettingsTest, MergingKeepsEverythingElseAndRefreshesItsOwnHandlers) {
  const ordered_json settings = ordered_json::parse(R"json({
    "model": "opus",
    "hooks": {
      "Stop": [
        {"hooks": [{"type": "command", "command": "notify-send done"},
                   {"type": "command", "command": "/old/place/vrel hook wait", "timeout": 5}]},
        {"hooks": [{"type": "command", "command": "/old/other/vrel hook wait"}]}
      ],
      "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "guard"}]}]
    },
    "permissions": {"allow": ["Bash(ls)"]}
  })json");
  const auto merged = merge_hooks(settings, hooks_to_add(kVrel));
  ASSERT_TRUE(merged) << merged.error().message;

  const ordered_json expected_stop = ordered_json::parse(R"([
    {"hooks": [{"type": "command", "command": "notify-send done"},
               {"type": "command", "command": "/opt/tools/vrel hook wait", "timeout": 2147483,
                "async": true, "asyncRewake": true,
                "rewakeMessage": "Mail arrived on vrel, the local messaging between coding agents:",
                "rewakeSummary": "vrel: new mail"}]}])");
  EXPECT_EQ((*merged)["hooks"]["Stop"], expected_stop);
  EXPECT_EQ((*merged)["hooks"]["PreToolUse"], settings["hooks"]["PreToolUse"]);
  EXPECT_EQ((*merged)["hooks"]["SessionStart"], hooks_to_add(kVrel)["hooks"]["SessionStart"]);
  EXPECT_EQ((*merged)["model"], "opus");
  EXPECT_EQ((*merged)["permissions"], settings["permissions"]);

  // The user's keys keep their order; new events follow the ones there were.
  std::vector<std::string> keys, events;
  for (const auto& item : merged->items()) keys.push_back(item.key());
  for (const auto& item : (*merged)["hooks"].items()) events.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "permissions"}));
  EXPECT_EQ(events, (std::vector<std::string>{"Stop", "PreToolUse", "SessionStart",
                                              "UserPromptSubmit", "SessionEnd"}));

  const auto again = merge_hooks(*merged, hooks_to_add(kVrel));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *merged);
}

TEST_F(HookSettingsTest, SettingsOfAnotherShapeAreRefused) {
  const struct {
    const char* settings;
    const char* error;
  } cases[] = {
      {"[]", "the settings are not a JSON object"},
      {R"({"hooks": []})", "\"hooks\" in the settings is not a JSON object"},
      {R"({"hooks": {"Stop": {}}})", "\"hooks\".Stop in the settings is not a JSON array"},
  };
  for (const auto& c : cases) {
    const auto merged = merge_hooks(ordered_json::parse(c.settings), hooks_to_add(kVrel));
    ASSERT_FALSE(merged) << c.settings;
    EXPECT_EQ(merged.error().message, c.error);
  }
}

}  // namespace
