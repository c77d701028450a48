// Lines for the host's session environment file, quoted for the POSIX shell that reads them.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/path_text.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "vrel/hook/session_env.hpp"

namespace {

using namespace vrel;

class SessionEnvTest : public test::HomeTest {
 protected:
  // An environment that holds CLAUDE_ENV_FILE with this value, or nothing.
  static EnvLookup env_file_is(std::optional<std::string> value) {
    if (!value) return test::env_table({});
    return test::env_table({{"CLAUDE_ENV_FILE", *value}});
  }
};

TEST_F(SessionEnvTest, ValuesAreQuotedSoTheShellReadsThemBackUnchanged) {
  const struct {
    std::string value;
    const char* line;
  } cases[] = {
      {"alice", "export VREL=alice\n"},
      {"my-proj-2", "export VREL=my-proj-2\n"},
      {"C:/Users/me", "export VREL=C:/Users/me\n"},
      {"", "export VREL=''\n"},
      {"two words", "export VREL='two words'\n"},
      {"$HOME", "export VREL='$HOME'\n"},
      {"a$(rm -rf x)`id`", "export VREL='a$(rm -rf x)`id`'\n"},
      {"it's", "export VREL='it'\\''s'\n"},
      {"'", "export VREL=''\\'''\n"},
      {"say \"hi\"", "export VREL='say \"hi\"'\n"},
      {"back\\slash", "export VREL='back\\slash'\n"},
      {"semi;colon&amp|pipe", "export VREL='semi;colon&amp|pipe'\n"},
      {"tab\there", "export VREL='tab\there'\n"},
      {"*?[~]", "export VREL='*?[~]'\n"},
      {"caf\xc3\xa9", "export VREL='caf\xc3\xa9'\n"},
  };
  for (const auto& c : cases) {
    const auto line = export_line("VREL", c.value);
    ASSERT_TRUE(line) << c.value;
    EXPECT_EQ(*line, c.line);
  }
}

TEST_F(SessionEnvTest, RefusesWhatNoExportLineCanCarry) {
  const struct {
    std::string name;
    std::string value;
  } cases[] = {
      {"", "x"},
      {"2VREL", "x"},
      {"VR EL", "x"},
      {"VREL;rm", "x"},
      {"VREL", "line\nbreak"},
      {"VREL", "carriage\rreturn"},
      {"VREL", std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_FALSE(export_line(c.name, c.value)) << c.name;
  EXPECT_TRUE(export_line("_v2", "x"));
}

TEST_F(SessionEnvTest, AppendsBothVariablesAfterWhatTheFileHolds) {
  const auto file = home.path() / "session.env";
  test::write_text(file, "export OTHER=1\n");
  const auto env = env_file_is(path_to_text(file));

  ASSERT_TRUE(export_agent_env(env, "my-proj", true));
  EXPECT_EQ(test::read_text(file), "export OTHER=1\nexport VREL=my-proj\nexport LIVE=1\n");

  const auto fresh = home.path() / "fresh.env";
  ASSERT_TRUE(export_agent_env(env_file_is(path_to_text(fresh)), "it's", false));
  EXPECT_EQ(test::read_text(fresh), "export VREL='it'\\''s'\nexport LIVE=0\n");
}

TEST_F(SessionEnvTest, WritesNothingWithoutAnEnvironmentFile) {
  EXPECT_TRUE(export_agent_env(env_file_is(std::nullopt), "a", true));
  EXPECT_TRUE(export_agent_env(env_file_is(""), "a", true));
  EXPECT_TRUE(test::read_text(home.path() / "session.env").empty());
  EXPECT_FALSE(export_agent_env(test::env_table({{"CLAUDE_ENV_FILE", "\xFF"}}), "a", true));

  const auto in_missing_dir = home.path() / "no-such-dir" / "session.env";
  const auto failed = export_agent_env(env_file_is(path_to_text(in_missing_dir)), "a", true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("no-such-dir"), std::string::npos);
}

}  // namespace
