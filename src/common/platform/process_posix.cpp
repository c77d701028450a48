#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include "common/platform/process.hpp"

namespace vrel {
namespace {

// kill(0, ...) addresses our own process group and negative values (from a cast above 2^31-1)
// address groups or every process, so only 1..2^31-1 are ever passed on.
bool signalable(std::uint32_t pid) { return pid != 0 && pid <= 0x7FFFFFFFu; }

}  // namespace

bool process_alive(std::uint32_t pid) {
  if (!signalable(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, but belongs to someone else
}

void terminate_process(std::uint32_t pid) {
  if (!signalable(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vrel
