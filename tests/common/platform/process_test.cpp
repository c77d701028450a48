// Process liveness and termination against real processes: this test's own and children it
// starts itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "support/processes.hpp"

namespace vrel {
namespace {

TEST(ProcessAlive, OwnProcessIsAlive) { EXPECT_TRUE(process_alive(current_process_id())); }

TEST(ProcessAlive, AnExitedAndReapedChildIsNotAlive) {
  EXPECT_FALSE(process_alive(test::dead_pid()));
}

TEST(TerminateProcess, EndsAChildWithAFailureStatus) {
  Child child = test::start_test_child({"sleep", "60000"});
  ASSERT_NE(child.id(), 0u);
  EXPECT_TRUE(process_alive(child.id()));

  terminate_process(child.id());
  auto output = child.wait();  // bounded: the child is gone, or this fails the test by time-out
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->exit_code, 0);
}

TEST(TerminateProcess, IdentifierZeroIsIgnored) {
  EXPECT_FALSE(process_alive(0));
  terminate_process(0);  // must not reach the caller's own process group
  EXPECT_TRUE(process_alive(current_process_id()));
}

TEST(ParentProcessId, AChildsParentIsTheProcessThatStartedIt) {
  test::SleepingChild child;
  EXPECT_EQ(parent_process_id(child.pid()), current_process_id());
  EXPECT_TRUE(parent_process_id(current_process_id()).has_value());
  EXPECT_FALSE(parent_process_id(test::dead_pid()).has_value());
}

TEST(ProcessArguments, AChildsArgumentsAfterItsProgram) {
  Child child = test::start_test_child({"sleep", "60000", "two words", "\xC3\xA9"});
  ASSERT_NE(child.id(), 0u);
  const auto args = process_arguments(child.id());
  terminate_process(child.id());
  (void)child.wait();
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args->begin() + 1, args->end()),
            (std::vector<std::string>{"sleep", "60000", "two words", "\xC3\xA9"}));
  EXPECT_FALSE(process_arguments(test::dead_pid()));
  EXPECT_FALSE(process_arguments(0));
}

}  // namespace
}  // namespace vrel
