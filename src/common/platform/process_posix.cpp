#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"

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

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  if (pid == current_process_id()) return static_cast<std::uint32_t>(::getppid());
  if (!signalable(pid)) return std::nullopt;
  // /proc/<pid>/stat: "pid (command) state ppid ...". The command may hold blanks and
  // parentheses, so the fields are counted from the last ")".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long long ppid = -1;
  if (!(fields >> state >> ppid) || ppid <= 0 || ppid > 0x7FFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  // /proc/<pid>/cmdline: each argument followed by a NUL. Empty for a zombie or a kernel thread.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(decode_utf8_lossy(arg));
  if (args.empty()) return std::nullopt;
  return args;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vrel
