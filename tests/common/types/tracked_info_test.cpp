#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/types/tracked_info.hpp"

namespace {

using namespace vrel;

constexpr const char* kHead = R"("agent_id":"a1","last_started":"t0","last_machine_name":"box")";
constexpr const char* kProject = R"({"name":"p","branch":"main","first_seen":"f","last_seen":"l"})";
constexpr const char* kMachine = R"({"name":"box","first_seen":"f","last_seen":"l"})";

// A record holding the required keys, then `rest` (raw JSON members, with a leading comma).
std::string record(const std::string& rest = "") { return "{" + std::string(kHead) + rest + "}"; }

TEST(TrackedInfo, TableOfRecords) {
  const std::string project = kProject;
  const std::string machine = kMachine;
  const struct {
    std::string what;
    std::string text;
    bool valid;
  } cases[] = {
      {"required keys only", record(), true},
      {"full record",
       record(R"(,"last_project_name":"p","machine_history":[)" + machine +
              R"(],"project_history":[)" + project + "]"),
       true},
      {"last project null", record(R"(,"last_project_name":null)"), true},
      {"last project empty", record(R"(,"last_project_name":"")"), true},
      {"last project number", record(R"(,"last_project_name":3)"), false},
      {"agent id missing", R"({"last_started":"t0","last_machine_name":"box"})", false},
      {"last started missing", R"({"agent_id":"a1","last_machine_name":"box"})", false},
      {"machine name missing", R"({"agent_id":"a1","last_started":"t0"})", false},
      {"last started number", R"({"agent_id":"a1","last_started":1,"last_machine_name":"box"})",
       false},
      {"agent id null", R"({"agent_id":null,"last_started":"t0","last_machine_name":"box"})", false},
      {"histories null", record(R"(,"machine_history":null)"), false},
      {"project history null", record(R"(,"project_history":null)"), false},
      {"histories empty", record(R"(,"machine_history":[],"project_history":[])"), true},
      {"project entry without branch",
       record(R"(,"project_history":[{"name":"p","first_seen":"f","last_seen":"l"}])"), false},
      {"machine entry without last seen",
       record(R"(,"machine_history":[{"name":"box","first_seen":"f"}])"), false},
      {"machine entry with number name",
       record(R"(,"machine_history":[{"name":1,"first_seen":"f","last_seen":"l"}])"), false},
      {"entries with extra keys",
       record(R"(,"machine_history":[{"name":"b","os":{},"first_seen":"f","last_seen":"l"}],)"
              R"("project_history":[{"name":"p","branch":"m","first_seen":"f","last_seen":"l","x":1}])"),
       true},
      {"machine entry with repeated key",
       record(R"(,"machine_history":[{"name":"b","name":"c","first_seen":"f","last_seen":"l"}])"),
       false},
      {"unknown keys skipped", record(R"(,"extra":[1,{"a":{"b":null}}],"note":"x")"), true},
      {"repeated key", record(R"(,"agent_id":"a2")"), false},
      {"repeated unknown key", record(R"(,"x":1,"x":1)"), false},
      {"surrounding whitespace", "\n " + record() + " \r\n", true},
      {"trailing text", record() + "\n#", false},
      {"two records", record() + record(), false},
      {"array form", R"(["a1","t0","box",null,[],[]])", false},
      {"empty", "", false},
      {"not JSON", "agent_id=a1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.text);
    EXPECT_EQ(parse_tracked_info(c.text).has_value(), c.valid);
  }
}

TEST(TrackedInfo, NullAndEmptyLastProjectDiffer) {
  auto absent = parse_tracked_info(record());
  auto null = parse_tracked_info(record(R"(,"last_project_name":null)"));
  auto empty = parse_tracked_info(record(R"(,"last_project_name":"")"));
  ASSERT_TRUE(absent && null && empty);
  EXPECT_EQ(absent->last_project_name, std::nullopt);
  EXPECT_EQ(null->last_project_name, std::nullopt);
  EXPECT_EQ(empty->last_project_name, std::optional<std::string>(""));
}

TEST(TrackedInfo, HoldsFieldsAndHistoriesInFileOrder) {
  auto info = parse_tracked_info(record(
      R"(,"last_project_name":"proj","machine_history":[{"name":"m1","first_seen":"a","last_seen":"b"},)"
      R"({"name":"m2","first_seen":"c","last_seen":"d"}],"project_history":[)" +
      std::string(kProject) + "]"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_id, "a1");
  EXPECT_EQ(info->last_started, "t0");
  EXPECT_EQ(info->last_machine_name, "box");
  EXPECT_EQ(info->last_project_name, "proj");
  ASSERT_EQ(info->machine_history.size(), 2u);
  EXPECT_EQ(info->machine_history[0].name, "m1");
  EXPECT_EQ(info->machine_history[0].first_seen, "a");
  EXPECT_EQ(info->machine_history[1].name, "m2");
  EXPECT_EQ(info->machine_history[1].last_seen, "d");
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].name, "p");
  EXPECT_EQ(info->project_history[0].branch, "main");
}

}  // namespace
