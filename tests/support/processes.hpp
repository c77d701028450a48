// Child processes for tests, all of them copies of the one test child program
// (tests/helpers/vrel_test_child.cpp), started through the library's own child layer so that the
// same tests run on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/child.hpp"

namespace vrel::test {

// Starts the test child program with these steps; standard input from the null device, both
// outputs captured. A failure to start fails the test and gives an empty Child.
Child start_test_child(const std::vector<std::string>& steps);

// What one run of the vrel command gave: its exit status (-1 when it could not be run, with the
// reason in `err`) and the bytes of its standard output and standard error.
struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the vrel command built with the tests, with these arguments and this standard input (the
// null device without), in the test's own environment and current directory.
CommandRun vrel_command(std::vector<std::string> args,
                        std::optional<std::string> input = std::nullopt);

// A helper child that sleeps until the test ends it; ended and reaped on destruction.
class SleepingChild {
 public:
  SleepingChild();
  ~SleepingChild();
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  std::uint32_t pid() const { return child_.id(); }
  // Waits for the child to end and tells whether it was killed (not a normal exit 0).
  bool ended_by_kill();

 private:
  Child child_;
};

// The identifier of a child that has exited and been reaped, once the system no longer reports
// it alive (a pid can stay openable for a moment after its process ended): no live process has
// it, unless the system hands it out again meanwhile.
std::uint32_t dead_pid();

}  // namespace vrel::test
