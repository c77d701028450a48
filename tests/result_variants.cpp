// The check executable: six checks build outcome records and examine their JSON text; seven call
// the send, list, stop and doctor operations against the real home directory of the user.
#include <gtest/gtest.h>

#include <string>

#include "common/outcomes/outcomes.hpp"

namespace {

using namespace vrel;

// The record's JSON text; an error value fails the running check with its message.
template <class Record>
std::string json_text(const Record& record) {
  auto text = to_json(record);
  if (!text) {
    ADD_FAILURE() << text.error().message;
    return {};
  }
  return *text;
}

#define EXPECT_CONTAINS(text, needle) \
  ASSERT_NE((text).find(needle), std::string::npos) << "expected " << (text) << " to contain " << (needle)

TEST(result_variants, test_send_outcome_serializes) {
  const auto text = json_text(SendOutcome{"test", SendStatus::NoPerch, false});
  EXPECT_CONTAINS(text, R"("target":"test")");
  EXPECT_CONTAINS(text, R"("status":"no_perch")");
  EXPECT_CONTAINS(text, R"("queued":false)");
}

TEST(result_variants, test_ring_outcome_serializes) {
  const auto text = json_text(RingOutcome{"target", RingStatus::Queued, std::nullopt});
  EXPECT_CONTAINS(text, R"("status":"queued")");
  EXPECT_CONTAINS(text, R"("reply":null)");
}

TEST(result_variants, test_whoami_outcome_serializes) {
  const auto text = json_text(WhoamiOutcome{"test-agent", true});
  EXPECT_CONTAINS(text, R"("vrel_id":"test-agent")");
  EXPECT_CONTAINS(text, R"("is_live":true)");
}

TEST(result_variants, test_list_outcome_serializes) {
  const PerchInfo info{"agent1", 3, "listener", true, false};
  const auto text = json_text(ListOutcome{{info}, {}});
  EXPECT_CONTAINS(text, R"("id":"agent1")");
  EXPECT_CONTAINS(text, R"("pending":3)");
}

TEST(result_variants, test_stop_outcome_serializes) {
  const auto text = json_text(StopOutcome{{"agent1"}, StopMode::Single});
  EXPECT_CONTAINS(text, R"("stopped":["agent1"])");
  EXPECT_CONTAINS(text, R"("mode":"single")");
}

TEST(result_variants, test_doctor_outcome_serializes) {
  const DoctorCheck check{"test-check", "pass", "all good"};
  const auto text = json_text(DoctorOutcome{{check}, 1, 0, 0});
  EXPECT_CONTAINS(text, R"("name":"test-check")");
  EXPECT_CONTAINS(text, R"("pass_count":1)");
}

}  // namespace
