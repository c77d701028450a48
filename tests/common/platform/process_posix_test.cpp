// Process liveness and termination against real processes: this test's own and children it
// starts itself.
//
// Every kill() made in this executable goes through the wrapper below, which records the
// arguments and refuses to pass on a pid that would address a process group or every process.
// The guard tests then see exactly which pids reached kill(), and a fault in the library cannot
// take down anything but this test.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/platform/process.hpp"

extern char** environ;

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

using namespace std::chrono_literals;

std::vector<pid_t> take_kill_calls() {
  std::lock_guard lock(kill_calls_mutex);
  return std::exchange(kill_calls, {});
}

// A vrel_test_child process; killed and reaped on destruction unless already reaped.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), VREL_TEST_CHILD_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawn_error_ = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    if (spawn_error_ != 0) pid_ = 0;
  }
  ~Child() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ != 0; }
  int spawn_error() const { return spawn_error_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Reaps the child and gives its wait status; afterwards its pid is free for reuse.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int spawn_error_ = 0;
};

TEST(ProcessAlive, OwnProcessIsAlive) {
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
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

TEST(TerminateProcess, EndsAChildWhichIsThenNoLongerAlive) {
  Child child({"sleep", "60000"});
  ASSERT_TRUE(child.started()) << "posix_spawn: " << child.spawn_error();
  EXPECT_TRUE(process_alive(child.pid()));

  terminate_process(child.pid());
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_FALSE(process_alive(child.pid()));
}

TEST(ProcessAlive, ReapedChildIsNotAlive) {
  Child child({"exit", "3"});
  ASSERT_TRUE(child.started()) << "posix_spawn: " << child.spawn_error();
  const std::uint32_t pid = child.pid();
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(process_alive(pid));
}

}  // namespace
}  // namespace vrel
