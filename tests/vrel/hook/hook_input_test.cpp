// Reading the host's hook input: every field taken, every malformed input refused in one line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/temp_home.hpp"
#include "vrel/hook/hook_input.hpp"

namespace {

using namespace vrel;

class HookInputTest : public test::HomeTest {};

TEST_F(HookInputTest, ReadsTheFieldsOfEachEvent) {
  std::istringstream start(
      R"({"session_id":"abc-123","transcript_path":"/t/abc.jsonl","cwd":"/work/proj",)"
      R"("hook_event_name":"SessionStart","source":"resume","model":{"id":"x"}})");
  const auto input = read_hook_input(start);
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_EQ(input->session_id, "abc-123");
  EXPECT_EQ(input->cwd, "/work/proj");
  EXPECT_EQ(input->hook_event_name, "SessionStart");
  EXPECT_EQ(input->transcript_path, "/t/abc.jsonl");
  EXPECT_EQ(input->source, "resume");
  EXPECT_EQ(input->stop_hook_active, std::nullopt);

  const auto stop = parse_hook_input(
      R"({"session_id":"s","cwd":"C:\\work","hook_event_name":"Stop","stop_hook_active":true})");
  ASSERT_TRUE(stop) << stop.error().message;
  EXPECT_EQ(stop->cwd, "C:\\work");
  EXPECT_EQ(stop->stop_hook_active, true);
  EXPECT_EQ(stop->transcript_path, std::nullopt);
  EXPECT_EQ(stop->source, std::nullopt);
}

TEST_F(HookInputTest, MalformedInputGivesAOneLineReason) {
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "hook input is not JSON"},
      {"{\"session_id\":", "hook input is not JSON"},
      {"{} trailing", "hook input is not JSON"},
      {"{\"session_id\":\"\xff\"}", "hook input is not JSON"},
      {"[1,2]", "hook input is not a JSON object"},
      {"\"text\"", "hook input is not a JSON object"},
      {R"({"cwd":"/p","hook_event_name":"Stop"})", "hook input: session_id is missing"},
      {R"({"session_id":"s","hook_event_name":"Stop"})", "hook input: cwd is missing"},
      {R"({"session_id":"s","cwd":"/p"})", "hook input: hook_event_name is missing"},
      {R"({"session_id":7,"cwd":"/p","hook_event_name":"Stop"})",
       "hook input: session_id is not a string"},
      {R"({"session_id":"","cwd":"/p","hook_event_name":"Stop"})",
       "hook input: session_id is empty or holds control characters"},
      {R"({"session_id":"a\tb","cwd":"/p","hook_event_name":"Stop"})",
       "hook input: session_id is empty or holds control characters"},
      {R"({"session_id":"a\nb","cwd":"/p","hook_event_name":"Stop"})",
       "hook input: session_id is empty or holds control characters"},
      {R"({"session_id":"s","cwd":"/p","hook_event_name":"Stop","source":1})",
       "hook input: source is not a string"},
      {R"({"session_id":"s","cwd":"/p","hook_event_name":"Stop","transcript_path":[]})",
       "hook input: transcript_path is not a string"},
      {R"({"session_id":"s","cwd":"/p","hook_event_name":"Stop","stop_hook_active":"yes"})",
       "hook input: stop_hook_active is not true or false"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    const auto input = read_hook_input(in);
    ASSERT_FALSE(input) << c.text;
    EXPECT_EQ(input.error().message, c.reason) << c.text;
    EXPECT_EQ(input.error().message.find('\n'), std::string::npos);
  }
}

TEST_F(HookInputTest, RefusesAnInputLargerThanTheHostWouldSend) {
  std::istringstream in(R"({"session_id":"s","cwd":"/p","hook_event_name":"Stop","pad":")" +
                        std::string(2 << 20, 'x') + "\"}");
  const auto input = read_hook_input(in);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().message, "hook input is larger than 1 MiB");
}

}  // namespace
