// Agent identifiers made from project folder names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/vrelery/home.hpp"
#include "support/temp_home.hpp"
#include "vrel/hook/agent_name.hpp"

namespace {

using namespace vrel;

class AgentNameTest : public test::HomeTest {};

bool nothing_taken(std::string_view) { return false; }

TEST_F(AgentNameTest, FolderNamesBecomeLowerCaseWordsJoinedByDashes) {
  const struct {
    std::string folder;
    std::string id;
  } cases[] = {
      {"myproject", "myproject"},
      {"MyProject", "myproject"},
      {"my project", "my-project"},
      {"my_project.v2", "my-project-v2"},
      {"--Web  App--", "web-app"},
      {"a//b\\\\c:d", "a-b-c-d"},
      {"caf\xc3\xa9-bar", "caf-bar"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "agent"},
      {"", "agent"},
      {".", "agent"},
      {"..", "agent"},
      {"2024", "2024"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + "-yz", std::string(39, 'x')},  // no dash left at the cut
  };
  for (const auto& c : cases) {
    const auto id = derive_agent_id(c.folder, nothing_taken);
    ASSERT_TRUE(id) << c.folder;
    EXPECT_EQ(*id, c.id) << c.folder;
    EXPECT_TRUE(is_valid_agent_id(*id)) << *id;
  }
}

TEST_F(AgentNameTest, ATakenNameGetsTheFirstFreeSuffix) {
  const struct {
    std::set<std::string, std::less<>> taken;
    const char* id;
  } cases[] = {
      {{}, "proj"},
      {{"other"}, "proj"},
      {{"proj"}, "proj-2"},
      {{"proj", "proj-2"}, "proj-3"},
      {{"proj", "proj-3"}, "proj-2"},
      {{"proj-2"}, "proj"},
  };
  for (const auto& c : cases) {
    const auto id = derive_agent_id("Proj", [&](std::string_view name) {
      return c.taken.find(name) != c.taken.end();
    });
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.id);
  }
}

TEST_F(AgentNameTest, EveryNameTakenIsAnError) {
  const auto id = derive_agent_id("proj", [](std::string_view) { return true; });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "no free agent identifier from proj to proj-999");
}

TEST_F(AgentNameTest, TheLastComponentOfTheWorkingDirectoryIsTheFolder) {
  const std::filesystem::path base = home.path();
  EXPECT_EQ(derive_agent_id_for_dir(base / "Alpha Beta", nothing_taken).value(), "alpha-beta");
  EXPECT_EQ(derive_agent_id_for_dir(base / "gamma" / "", nothing_taken).value(), "gamma");
  EXPECT_EQ(derive_agent_id_for_dir(base / "delta" / ".", nothing_taken).value(), "delta");
  EXPECT_EQ(derive_agent_id_for_dir(base.root_path(), nothing_taken).value(), "agent");
}

}  // namespace
