#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs/fs.hpp"
#include "common/json/strict_json.hpp"
#include "common/types/info_json.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using vrel::test::write_text;

// The fields of a valid record as raw JSON, in declared order. A case changes some of them.
const std::vector<std::pair<std::string, std::string>> kValid = {
    {"vrel_id", R"("v-1")"},
    {"started", R"("2024-05-01T10:00:00Z")"},
    {"mode", R"("interactive")"},
    {"pid", "4242"},
    {"session_id", R"("s-9")"},
    {"state", R"("live")"},
};

// A record object from the valid fields, where each change replaces a field's raw value, adds a
// field when it is new, or drops it when the value is empty.
std::string object(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  auto fields = kValid;
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    if (it == fields.end()) {
      fields.emplace_back(key, value);
    } else if (value.empty()) {
      fields.erase(it);
    } else {
      it->second = value;
    }
  }
  std::string text = "{";
  for (const auto& [key, value] : fields) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

constexpr const char* kEntry = R"({"name":"p","branch":"main","first_seen":"a","last_seen":"b"})";

class InfoReaders : public vrel::test::HomeTest {
 protected:
  std::filesystem::path perch = home.vrelery() / "agent-1";

  void put(const std::string& content) { write_text(perch / "info.json", content); }
};

struct Expect {
  bool valid;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parent_pid;
};

constexpr Expect kInvalid{false, std::nullopt, std::nullopt};
constexpr Expect kPlain{true, 4242u, std::nullopt};

TEST_F(InfoReaders, TableOfFileContents) {
  const std::string entry = kEntry;
  const struct {
    std::string what;
    std::string content;
    Expect expect;
  } cases[] = {
      {"valid record", object(), kPlain},
      {"text pid keeps parent pid", object({{"pid", R"("4242")"}, {"parent_pid", "77"}}),
       {true, std::nullopt, 77u}},
      {"pid 0", object({{"pid", "0"}}), {true, 0u, std::nullopt}},
      {"pid max", object({{"pid", "4294967295"}}), {true, 4294967295u, std::nullopt}},
      {"pid -1", object({{"pid", "-1"}}), kInvalid},
      {"pid -0", object({{"pid", "-0"}}), kInvalid},
      {"pid above 32 bits", object({{"pid", "4294967296"}}), kInvalid},
      {"pid fraction", object({{"pid", "12.5"}}), kInvalid},
      {"pid exponent", object({{"pid", "1e3"}}), kInvalid},
      {"pid null", object({{"pid", "null"}}), kInvalid},
      {"pid true", object({{"pid", "true"}}), kInvalid},
      {"pid array", object({{"pid", "[1]"}}), kInvalid},
      {"pid object", object({{"pid", "{}"}}), kInvalid},
      {"parent pid", object({{"parent_pid", "4294967295"}}), {true, 4242u, 4294967295u}},
      {"parent pid null", object({{"parent_pid", "null"}}), kPlain},
      {"parent pid negative", object({{"parent_pid", "-1"}}), kInvalid},
      {"parent pid as text", object({{"parent_pid", R"("77")"}}), kInvalid},
      {"optional texts null", object({{"parent_id", "null"}, {"agent_id", "null"}, {"cwd", "null"}}),
       kPlain},
      {"optional texts set", object({{"parent_id", R"("p")"}, {"agent_id", R"("a")"}, {"cwd", R"("/w")"}}),
       kPlain},
      {"cwd as number", object({{"cwd", "5"}}), kInvalid},
      {"required text as number", object({{"mode", "5"}}), kInvalid},
      {"required text null", object({{"started", "null"}}), kInvalid},
      {"state capitalised", object({{"state", R"("Listener")"}}), kInvalid},
      {"state unknown", object({{"state", R"("idle")"}}), kInvalid},
      {"state upper case", object({{"state", R"("LIVE")"}}), kInvalid},
      {"state as number", object({{"state", "2"}}), kInvalid},
      {"unknown keys skipped",
       object({{"extra", R"({"n":[1,{"a":null}],"t":true})"}, {"zz", "-1.5"}, {"yy", "null"}}), kPlain},
      {"repeated key inside a skipped value", object({{"extra", R"({"a":1,"a":2})"}}), kPlain},
      {"repeated known key", object({{"zz", "1"}}).insert(1, R"("pid":5,)"), kInvalid},
      {"repeated unknown key", object({{"zz", "1"}}).insert(1, R"("zz":1,)"), kInvalid},
      {"history empty", object({{"project_history", "[]"}}), kPlain},
      {"history one entry", object({{"project_history", "[" + entry + "]"}}), kPlain},
      {"history null", object({{"project_history", "null"}}), kInvalid},
      {"history not a list", object({{"project_history", entry}}), kInvalid},
      {"history entry without branch",
       object({{"project_history",
                R"([)" + entry + R"(,{"name":"p","first_seen":"a","last_seen":"b"}])"}}),
       kInvalid},
      {"history entry with number name",
       object({{"project_history", R"([{"name":1,"branch":"m","first_seen":"a","last_seen":"b"}])"}}),
       kInvalid},
      {"history entry with extra key",
       object({{"project_history",
                R"([{"name":"p","x":[],"branch":"m","first_seen":"a","last_seen":"b"}])"}}),
       kPlain},
      {"history entry with repeated key",
       object({{"project_history",
                R"([{"name":"p","name":"q","branch":"m","first_seen":"a","last_seen":"b"}])"}}),
       kInvalid},
      {"history entry as text", object({{"project_history", R"(["p"])"}}), kInvalid},
      {"surrounding whitespace", " \r\n\t" + object() + "\n\n  ", kPlain},
      {"trailing text", object() + " x", kInvalid},
      {"NUL and text after the object", object() + std::string("\0 junk {", 8), kInvalid},
      {"NUL right after the object", object() + std::string(1, '\0'), kInvalid},
      {"unknown key nested at the depth limit",
       object({{"extra", std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']')}}),
       kPlain},
      {"unknown key nested past the depth limit",
       object({{"extra", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')}}),
       kInvalid},
      {"file over the size limit",
       object({{"extra", "\"" + std::string(kMaxSmallFileBytes, 'x') + "\""}}), kInvalid},
      {"two objects", object() + object(), kInvalid},
      {"cut short", object().substr(0, 40), kInvalid},
      {"empty file", "", kInvalid},
      {"whitespace only", " \n\t ", kInvalid},
      {"top-level number", "4242", kInvalid},
      {"top-level text", R"("live")", kInvalid},
      {"non-ASCII text", object({{"cwd", "\"/h\xC3\xA9/\xE2\x82\xAC\""}}), kPlain},
      {"invalid UTF-8", object({{"cwd", "\"/h\xE9\""}}), kInvalid},
      {"array of eleven", R"(["v","s","m",4242,"i","live",7,null,null,"/w",[)" + entry + "]]",
       {true, 4242u, 7u}},
      {"array of ten", R"(["v","s","m",4242,"i","live",null,"p","a",null])", kPlain},
      {"array with text pid", R"(["v","s","m","4242","i","live",7,null,null,null])",
       {true, std::nullopt, 7u}},
      {"array of nine", R"(["v","s","m",4242,"i","live",null,null,null])", kInvalid},
      {"array of twelve", R"(["v","s","m",4242,"i","live",null,null,null,null,[],1])", kInvalid},
      {"array with null history", R"(["v","s","m",4242,"i","live",null,null,null,null,null])",
       kInvalid},
      {"array with bad state", R"(["v","s","m",4242,"i","Live",null,null,null,null])", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.content);
    put(c.content);
    EXPECT_EQ(read_info(perch).has_value(), c.expect.valid);
    EXPECT_EQ(read_info_pid(perch), c.expect.pid);
    EXPECT_EQ(read_info_parent_pid(perch), c.expect.parent_pid);
  }
}

TEST_F(InfoReaders, EachRequiredKeyIsNeeded) {
  for (const auto& [key, value] : kValid) {
    SCOPED_TRACE(key);
    put(object({{key, ""}, {"parent_pid", "5"}}));
    EXPECT_FALSE(read_info(perch));
    EXPECT_FALSE(read_info_pid(perch));
    EXPECT_FALSE(read_info_parent_pid(perch));
  }
}

TEST_F(InfoReaders, MissingFileOrPerchGivesNothing) {
  EXPECT_FALSE(read_info(perch));  // no perch directory at all
  std::filesystem::create_directories(perch);
  EXPECT_FALSE(read_info(perch));
  EXPECT_FALSE(read_info_pid(perch));
  EXPECT_FALSE(read_info_parent_pid(perch));
  std::filesystem::create_directories(perch / "info.json");  // a directory in the file's place
  EXPECT_FALSE(read_info(perch));
}

TEST_F(InfoReaders, ObjectFormHoldsEveryField) {
  put(object({{"pid", R"("4242")"},
              {"state", R"("working")"},
              {"parent_pid", "9"},
              {"agent_id", R"("ag")"},
              {"parent_id", "null"},
              {"project_history", "[" + std::string(kEntry) + "," +
                                      R"({"name":"q","branch":"dev","first_seen":"c","last_seen":"d"}])"}}));
  auto info = read_info(perch);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vrel_id, "v-1");
  EXPECT_EQ(info->started, "2024-05-01T10:00:00Z");
  EXPECT_EQ(info->mode, "interactive");
  EXPECT_EQ(info->pid, PidValue(std::string("4242")));
  EXPECT_EQ(info->session_id, "s-9");
  EXPECT_EQ(info->state, PerchState::Working);
  EXPECT_EQ(info->parent_pid, 9u);
  EXPECT_EQ(info->parent_id, std::nullopt);
  EXPECT_EQ(info->agent_id, "ag");
  EXPECT_EQ(info->cwd, std::nullopt);
  ASSERT_EQ(info->project_history.size(), 2u);
  EXPECT_EQ(info->project_history[0].name, "p");
  EXPECT_EQ(info->project_history[0].branch, "main");
  EXPECT_EQ(info->project_history[0].first_seen, "a");
  EXPECT_EQ(info->project_history[0].last_seen, "b");
  EXPECT_EQ(info->project_history[1].name, "q");
  EXPECT_EQ(info->project_history[1].last_seen, "d");
}

TEST(InfoJson, ArrayFormPlacesValuesInDeclaredOrder) {
  auto info = parse_info_json(
      R"(["v","s","m",0,"i","spine",1,"pi","ai","cw",[{"name":"n","branch":"b","first_seen":"f","last_seen":"l"}]])");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vrel_id, "v");
  EXPECT_EQ(info->started, "s");
  EXPECT_EQ(info->mode, "m");
  EXPECT_EQ(info->pid, PidValue(std::uint32_t{0}));
  EXPECT_EQ(info->session_id, "i");
  EXPECT_EQ(info->state, PerchState::Spine);
  EXPECT_EQ(info->parent_pid, 1u);
  EXPECT_EQ(info->parent_id, "pi");
  EXPECT_EQ(info->agent_id, "ai");
  EXPECT_EQ(info->cwd, "cw");
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].branch, "b");
}

TEST(PerchStateNames, JsonNameDisplayNameAndText) {
  const struct {
    PerchState state;
    const char* json;
    const char* display;
  } cases[] = {
      {PerchState::Listener, "listener", "Listener"}, {PerchState::Capsule, "capsule", "Capsule"},
      {PerchState::Live, "live", "Live"},             {PerchState::Psyche, "psyche", "Psyche"},
      {PerchState::Spine, "spine", "Spine"},          {PerchState::Touch, "touch", "Touch"},
      {PerchState::Working, "working", "Working"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(display_name(c.state), c.display);
    EXPECT_EQ(state_text(c.state), c.json);
    EXPECT_EQ(parse_perch_state(c.json), c.state);
    EXPECT_EQ(parse_perch_state(c.display), std::nullopt);
    auto info = parse_info_json(object({{"state", std::string("\"") + c.json + "\""}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, c.state);
  }
  EXPECT_EQ(parse_perch_state(""), std::nullopt);
  EXPECT_EQ(parse_perch_state("live "), std::nullopt);
}

}  // namespace
