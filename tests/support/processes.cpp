#include "support/processes.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "common/platform/process.hpp"

namespace vrel::test {

Child start_test_child(const std::vector<std::string>& steps) {
  auto started = Child::start({VREL_TEST_CHILD_PATH, steps, std::nullopt, true, true});
  if (!started) {
    ADD_FAILURE() << "cannot start the test child: " << started.error().message;
    return Child();
  }
  return std::move(*started);
}

CommandRun vrel_command(std::vector<std::string> args, std::optional<std::string> input) {
  auto child = Child::start({VREL_COMMAND_PATH, std::move(args), std::move(input), true, true});
  if (!child) return {-1, "", child.error().message};
  auto output = child->wait();
  child->release();
  if (!output) return {-1, "", output.error().message};
  return {output->exit_code, output->out, output->err};
}

Child start_vrel_command(std::vector<std::string> args) {
  auto started = Child::start({VREL_COMMAND_PATH, std::move(args), std::nullopt, true, true});
  if (!started) {
    ADD_FAILURE() << "cannot start vrel: " << started.error().message;
    return Child();
  }
  return std::move(*started);
}

SleepingChild::SleepingChild() : child_(start_test_child({"sleep", "120000"})) {}

SleepingChild::~SleepingChild() { child_.release(); }  // ends the child first if still running

bool SleepingChild::ended_by_kill() {
  auto output = child_.wait();
  return output && output->exit_code != 0;
}

std::uint32_t dead_pid() {
  Child child = start_test_child({"exit", "0"});
  (void)child.wait();
  const std::uint32_t pid = child.id();
  child.release();
  if (pid != 0 && !reads_dead_soon(pid)) {
    ADD_FAILURE() << "pid " << pid << " still reads as alive after its child was reaped";
  }
  return pid;
}

bool reads_dead_soon(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vrel::test
