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

// One run of the built vrel command.
struct CommandRun {
  int status;       // exit status; -1 when the command could not be started or waited for
  std::string out;  // standard output
  std::string err;  // standard error (or why it could not run)
};

// Runs the vrel command with these arguments (standard input: `input`, else the null device) and
// waits for it. It inherits the test's environment, ZUT_HOME included.
CommandRun vrel_command(std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

// Starts the vrel command without waiting, outputs captured.
Child start_vrel_command(std::vector<std::string> args);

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

// Waits until `pid` no longer reads as alive (a pid can stay openable for a moment after its
// process ended and was reaped, as under Wine); false when it still does after 10 seconds.
bool reads_dead_soon(std::uint32_t pid);

// The identifier of a child that has exited and been reaped, once the system no longer reports
// it alive (a pid can stay openable for a moment after its process ended): no live process has
// it, unless the system hands it out again meanwhile.
std::uint32_t dead_pid();

}  // namespace vrel::test
