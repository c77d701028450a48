// The check executable: six checks build outcome records and examine their JSON text; seven call
// the send, list, stop and doctor operations against the real home directory of the user.
#include <gtest/gtest.h>

#include <string>

#include "common/vrelery/home.hpp"
#include "vrel/doctor.hpp"
#include "vrel/list.hpp"
#include "vrel/outcomes.hpp"
#include "vrel/send.hpp"
#include "vrel/stop.hpp"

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

TEST(result_variants, test_send_result_no_perch) {
  const auto outcome = send_result("nonexistent-test-perch-xyz", "test-from", "hello");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_TRUE(outcome->status == SendStatus::NoPerch);
  ASSERT_FALSE(outcome->queued);
}

TEST(result_variants, test_send_result_empty_body) {
  const auto perch = perch_dir("test-empty-body-perch");
  ASSERT_TRUE(perch.has_value());
  std::error_code ignored;
  std::filesystem::create_directories(*perch, ignored);
  const auto outcome = send_result("test-empty-body-perch", "test-from", "   ");
  std::filesystem::remove_all(*perch, ignored);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_TRUE(outcome->status == SendStatus::EmptyMessage);
}

TEST(result_variants, test_list_result_returns_outcome) {
  const auto outcome = list_result(false, false, false);
  [[maybe_unused]] const auto counted = outcome.online.size() + outcome.offline.size();
}

TEST(result_variants, test_list_result_online_only) {
  const auto outcome = list_result(true, false, false);
  for (const auto& info : outcome.online) ASSERT_TRUE(info.online);
  ASSERT_TRUE(outcome.offline.empty());
}

TEST(result_variants, test_doctor_result_has_checks) {
  const auto outcome = doctor_result(false);
  ASSERT_FALSE(outcome.checks.empty()) << "doctor should have at least 1 check";
  ASSERT_EQ(outcome.pass_count + outcome.warn_count + outcome.fail_count, outcome.checks.size());
}

TEST(result_variants, test_doctor_result_valid_statuses) {
  const auto outcome = doctor_result(false);
  for (const auto& check : outcome.checks) {
    const bool known = check.status == "pass" || check.status == "warn" || check.status == "fail";
    ASSERT_TRUE(known) << "unexpected status: " << check.status;
  }
}

TEST(result_variants, test_stop_result_no_args) {
  const auto outcome = stop_result(std::nullopt, false);
  ASSERT_FALSE(outcome.has_value());
}

}  // namespace
