// The JSON text of the outcome records, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "vrel/outcomes.hpp"

namespace {

using namespace vrel;

struct JsonCase {
  const char* what;
  Result<std::string> text;
  const char* expected;
};

TEST(OutcomeJson, RecordsAreWrittenCompactInFieldOrder) {
  const PerchInfo zero{"a", 0, "unknown", false, false};
  const PerchInfo big{"b", std::numeric_limits<std::uint64_t>::max(), "live", true, true};
  const JsonCase cases[] = {
      {"empty list", to_json(ListOutcome{{}, {}}), R"({"online":[],"offline":[]})"},
      {"pending zero and max", to_json(ListOutcome{{big}, {zero}}),
       R"({"online":[{"id":"b","pending":18446744073709551615,"state":"live","online":true,"is_live":true}],)"
       R"("offline":[{"id":"a","pending":0,"state":"unknown","online":false,"is_live":false}]})"},
      {"send sent", to_json(SendOutcome{"bob", SendStatus::Sent, false}),
       R"({"target":"bob","status":"sent","queued":false})"},
      {"send queued", to_json(SendOutcome{"bob", SendStatus::Queued, true}),
       R"({"target":"bob","status":"queued","queued":true})"},
      {"send empty", to_json(SendOutcome{"bob", SendStatus::EmptyMessage, false}),
       R"({"target":"bob","status":"empty_message","queued":false})"},
      {"ring no reply", to_json(RingOutcome{"t", RingStatus::NoPerch, std::nullopt}),
       R"({"target":"t","status":"no_perch","reply":null})"},
      {"ring reply", to_json(RingOutcome{"t", RingStatus::SentAndReplied, "ok"}),
       R"({"target":"t","status":"sent_and_replied","reply":"ok"})"},
      {"ring empty", to_json(RingOutcome{"t", RingStatus::EmptyMessage, ""}),
       R"({"target":"t","status":"empty_message","reply":""})"},
      {"stop all empty", to_json(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})"},
      {"stop two", to_json(StopOutcome{{"a", "b"}, StopMode::All}),
       R"({"stopped":["a","b"],"mode":"all"})"},
      {"doctor no checks", to_json(DoctorOutcome{{}, 0, 0, 0}),
       R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})"},
      {"doctor counts", to_json(DoctorOutcome{{{"x", "warn", "d"}, {"y", "fail", "e"}}, 0, 1, 1}),
       R"({"checks":[{"name":"x","status":"warn","detail":"d"},{"name":"y","status":"fail","detail":"e"}],"pass_count":0,"warn_count":1,"fail_count":1})"},
      {"whoami", to_json(WhoamiOutcome{"me", false}), R"({"vrel_id":"me","is_live":false})"},
      {"escapes", to_json(WhoamiOutcome{"q\" b\\ n\n r\r t\t b\b f\f u\x1f z\x01", true}),
       R"({"vrel_id":"q\" b\\ n\n r\r t\t b\b f\f u\u001f z\u0001","is_live":true})"},
      {"unchanged", to_json(WhoamiOutcome{"a/b \x7f \xC3\xA9 \xE2\x86\x92", true}),
       "{\"vrel_id\":\"a/b \x7f \xC3\xA9 \xE2\x86\x92\",\"is_live\":true}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.text.has_value()) << c.what;
    EXPECT_EQ(*c.text, c.expected) << c.what;
  }
}

TEST(OutcomeJson, TextThatIsNotUtf8IsAnErrorNotAPartialText) {
  const auto text = to_json(SendOutcome{"bad\xFF", SendStatus::Sent, false});
  ASSERT_FALSE(text.has_value());
  EXPECT_FALSE(text.error().message.empty());
}

// An inbox line carries other agents' text to a terminal: DEL and C1 controls are escaped like
// the others, and the value read back is the same.
TEST(OutcomeJson, InboxLinesEscapeDelAndC1) {
  const InboxOutcome outcome{"bob", {{1, "alice", "del\x7f csi\xC2\x9b \x1b ok", 5}}};
  const auto text = to_json(outcome);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"id\":\"bob\",\"messages\":[{\"id\":1,\"from\":\"alice\",\"body\":"
                   "\"del\\u007f csi\\u009b \\u001b ok\",\"created_at\":5}]}");
  EXPECT_EQ(nlohmann::json::parse(*text)["messages"][0]["body"], "del\x7f csi\xC2\x9b \x1b ok");
}

}  // namespace
