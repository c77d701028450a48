// The POSIX guard of process liveness and termination: every kill() made in this executable goes through the wrapper below, which records the
// arguments and refuses to pass on a pid that would address a process group or every process.
// The guard tests then see exactly which pids reached kill(), and a fault in the library cannot
// take down anything but this test.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/platform/process.hpp"

namespace {

std::mutex kill_calls_mutex;
std::vector<pid_t> kill_calls;

}  // namespace

extern "C" int kill(pid_t pid, int sig) {
  {
    std::lock_guard lock(kill_calls_mutex);
    kill_calls.push_back(pid);
  }
  if (pid <= 0) {
    errno = EPERM;
    return -1;
  }
  using KillFunction = int (*)(pid_t, int);
  static const auto real_kill = reinterpret_cast<KillFunction>(::dlsym(RTLD_NEXT, "kill"));
  if (real_kill == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real_kill(pid, sig);
}

namespace vrel {
namespace {

std::vector<pid_t> take_kill_calls() {
  std::lock_guard lock(kill_calls_mutex);
  return std::exchange(kill_calls, {});
}

TEST(ProcessGuard, PidsThatAddressGroupsNeverReachKill) {
  // 0 is the caller's process group; above 2^31-1 a pid turns negative: a group, or with
  // 0xFFFFFFFF (-1) every process the user may signal.
  const std::uint32_t pids[] = {0, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  take_kill_calls();
  for (const std::uint32_t pid : pids) {
    EXPECT_FALSE(process_alive(pid)) << pid;
    terminate_process(pid);
  }
  EXPECT_EQ(take_kill_calls(), std::vector<pid_t>{});
}

TEST(ProcessGuard, LargestOrdinaryPidIsPassedOn) {
  // 2^31-1 is a valid pid value; no such process exists on a normal system.
  take_kill_calls();
  EXPECT_FALSE(process_alive(0x7FFFFFFFu));
  EXPECT_EQ(take_kill_calls(), std::vector<pid_t>{0x7FFFFFFF});
}

}  // namespace
}  // namespace vrel
