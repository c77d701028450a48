#include "support/child_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace vrel::bench {
namespace {

// Milliseconds left until the deadline, for poll(): never negative.
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in /proc/PID/SUB (threads, descriptors), without "." and "..".
std::vector<std::string> proc_entries(pid_t pid, const char* sub) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/" + sub;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// The state letter of /proc/.../stat: the field after the command name in parentheses.
char stat_state(const std::string& stat) {
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { end(); }

void ChildProcess::end() {
  if (running()) terminate(SIGKILL);
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  pending_.clear();
}

ChildProcess ChildProcess::start(const std::vector<std::string>& args, bool capture_output,
                                 bool quiet, const std::string& input_file) {
  ChildProcess child;
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  if (capture_output && ::pipe2(out, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.empty() ? "/dev/null" : input_file.c_str(),
                                   O_RDONLY, 0);
  if (capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_output) ::close(out[1]);
  if (rc != 0 || pid <= 0) {
    if (capture_output) ::close(out[0]);
    return child;
  }
  child.pid_ = pid;
  child.out_ = capture_output ? out[0] : -1;
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

std::optional<std::string> ChildProcess::read_line(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd readable{out_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<ChildProcess::Exit> ChildProcess::wait_exit(Clock::time_point deadline) {
  if (!running()) return std::nullopt;
  if (pidfd_ >= 0) {
    // The descriptor becomes readable the moment the child ends: its end is seen at once.
    for (;;) {
      pollfd ended{pidfd_, POLLIN, 0};
      const int ready = ::poll(&ended, 1, poll_timeout(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      break;
    }
  }
  Exit exit;
  int status = 0;
  rusage used{};
  for (;;) {
    const pid_t reaped = ::wait4(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG, &used);
    if (reaped == pid_) break;
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (reaped == 0) {  // no pidfd: look again shortly
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  exit.ended_at = Clock::now();
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.cpu_seconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     1e-6 * static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  return exit;
}

void ChildProcess::terminate(int signal) {
  // Only a child of ours that has not been reaped: its pid cannot belong to anyone else yet.
  if (!running()) return;
  ::kill(pid_, signal);
  if (wait_exit(Clock::now() + std::chrono::seconds(5))) return;
  ::kill(pid_, SIGKILL);
  (void)wait_exit(Clock::now() + std::chrono::seconds(5));
}

std::optional<Finished> run_process(const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit,
                                    const std::string& input_file) {
  const auto started_at = Clock::now();
  ChildProcess child = ChildProcess::start(args, true, false, input_file);
  if (!child.running()) return std::nullopt;
  const auto deadline = started_at + limit;
  std::string output;
  while (auto line = child.read_line(deadline)) output += *line + "\n";
  auto exit = child.wait_exit(deadline);
  if (!exit) return std::nullopt;  // the destructor kills it
  return Finished{*exit, started_at, std::move(output)};
}

std::optional<std::string> run_vrel(std::vector<std::string> args) {
  args.insert(args.begin(), vrel_path());
  auto finished = run_process(args);
  if (!finished || finished->exit.status != 0) return std::nullopt;
  return std::move(finished->output);
}

bool join_as_this_process(const std::string& id) {
  return run_vrel({"join", id, "--pid", std::to_string(::getpid())}).has_value();
}

std::optional<ProcessCounts> process_counts(pid_t pid) {
  ProcessCounts counts;
  const auto threads = proc_entries(pid, "task");
  if (threads.empty()) return std::nullopt;
  for (const auto& thread : threads) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + thread;
    // A thread that ended meanwhile has nothing left to count.
    if (const auto schedstat = read_small_file(task + "/schedstat")) {
      counts.cpu_ns += std::atoll(schedstat->c_str());
    }
    if (const auto status = read_small_file(task + "/status")) {
      const std::string key = "\nvoluntary_ctxt_switches:";
      if (const auto at = status->find(key); at != std::string::npos) {
        counts.voluntary_switches += std::atoll(status->c_str() + at + key.size());
      }
    }
  }
  return counts;
}

bool sleeps_on_inotify(pid_t pid) {
  bool watching = false;
  for (const auto& fd : proc_entries(pid, "fdinfo")) {
    const auto info = read_small_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    if (info && info->find("inotify wd:") != std::string::npos) watching = true;
  }
  if (!watching) return false;
  const auto threads = proc_entries(pid, "task");
  if (threads.empty()) return false;
  for (const auto& thread : threads) {
    const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/task/" + thread + "/stat");
    if (!stat || stat_state(*stat) != 'S') return false;
  }
  return true;
}

bool wait_until_sleeping_on_inotify(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Twice in a row, a moment apart: a process between two system calls may show S for an
  // instant.
  int seen = 0;
  while (Clock::now() < deadline) {
    seen = sleeps_on_inotify(pid) ? seen + 1 : 0;
    if (seen == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::chrono::seconds idle_time() {
  const char* text = std::getenv("VREL_BENCH_IDLE_SECONDS");
  const long seconds = text != nullptr ? std::atol(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

}  // namespace vrel::bench
