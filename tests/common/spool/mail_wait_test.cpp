// Waiting for mail: answers at once, wakes on a message queued by another process, honours the
// sender selection, times out, and stops on request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/spool/mail_wait.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MailWaitTest : public vrel::test::HomeTest {
 protected:
  MailWaitTest() { EXPECT_TRUE(spool_pending_count("bob", vrelery)); }  // perch and spool
  fs::path vrelery = vrelery_dir();
};

TEST_F(MailWaitTest, PendingMailAnswersAtOnceAndAPastDeadlineLooksOnce) {
  EXPECT_EQ(wait_for_mail("bob", vrelery, Clock::now() - 1s), MailWait::TimedOut);
  ASSERT_TRUE(spool_enqueue("bob", "alice", "hi", vrelery));
  EXPECT_EQ(wait_for_mail("bob", vrelery, Clock::now() - 1s), MailWait::Pending);
  EXPECT_EQ(spool_pending_count("bob", vrelery), 1) << "waiting marks nothing";
}

TEST_F(MailWaitTest, WakesWhenAnotherProcessQueuesAMessage) {
  Child sender = test::start_test_child({"sleep", "200", "enqueue", "bob", "alice", "1"});
  EXPECT_EQ(wait_for_mail("bob", vrelery, Clock::now() + 30s), MailWait::Pending);
  auto done = sender.wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0) << done->err;
}

TEST_F(MailWaitTest, MailOutsideTheSelectionDoesNotEndTheWait) {
  ASSERT_TRUE(spool_enqueue("bob", "carol", "not for this wait", vrelery));
  const SpoolSelection from_alice{std::nullopt, "alice", 0};
  EXPECT_EQ(wait_for_mail("bob", vrelery, Clock::now() + 200ms, from_alice), MailWait::TimedOut);
  Child sender = test::start_test_child({"sleep", "100", "enqueue", "bob", "alice", "1"});
  EXPECT_EQ(wait_for_mail("bob", vrelery, Clock::now() + 30s, from_alice), MailWait::Pending);
  (void)sender.wait();
}

TEST_F(MailWaitTest, AStopRequestFromAnotherThreadEndsTheWait) {
  std::stop_source source;
  std::thread stopper([&source] { source.request_stop(); });
  EXPECT_EQ(wait_for_mail("bob", vrelery, Clock::now() + 60s, {}, source.get_token()),
            MailWait::Stopped);
  stopper.join();
}

TEST_F(MailWaitTest, AMissingPerchIsAnError) {
  EXPECT_FALSE(wait_for_mail("nobody", vrelery, Clock::now() + 1s));
}

}  // namespace
