// Starting and reaping copies of the store helper program from a test (POSIX).
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vrel::test {

// A pipe whose read end becomes the standard input of every child started through it. The
// children block until release() closes the write end, so all of them start at the same moment.
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // Starts the helper program with `args`; gives its pid (> 0), or -1 when it cannot be started.
  pid_t spawn(const std::vector<std::string>& args);
  void release();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Waits for a child of this process; gives its exit status, or -1 when it did not exit normally.
int reap(pid_t pid);

// Kills a child started by this test (never pid <= 0) and reaps it: afterwards its pid names no
// live process.
void kill_and_reap(pid_t pid);

}  // namespace vrel::test
