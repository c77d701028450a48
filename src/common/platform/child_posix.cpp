#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "common/platform/child.hpp"
#include "common/platform/os_error.hpp"

extern char** environ;

namespace vrel {
namespace {

// How long the drain loop sleeps in poll() before it asks whether the child has exited. Only
// matters when the child is quiet, or has exited while its own children keep the pipes open.
constexpr int kExitCheckMs = 50;
// Once the child has exited, only its own children can still write to the pipes: whatever is
// there is read for at most this long, so that a grandchild that keeps writing cannot hold
// wait() up.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(250);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child-side descriptors must not be 0, 1 or 2 before they are moved there, or one dup2()
// would overwrite another; a parent started with a closed standard stream hands those out.
bool raise_above_std(int& fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

// The file names to try, in search-path order, as execvp() would: a name holding a slash is
// used as it stands; an empty PATH entry means the current directory.
std::vector<std::string> candidates_for(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      ::confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path.find(':', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + program);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

// Runs in the child between fork() and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void exec_child(int in, int out, int err, int report, char* const* argv,
                             char* const* files, std::size_t file_count) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);  // a parent ignoring SIGPIPE must not pass that on

  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    const int error = errno;
    [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
    ::_exit(127);
  }
  int error = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < file_count; ++i) {
    ::execve(files[i], argv, environ);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      break;  // found, but cannot be run: searching on would hide the reason
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // killed or dumped by signal si_status
}

// Writing to a child that has stopped reading raises SIGPIPE, which would end this whole
// process. The signal goes to the writing thread, so blocking it there and discarding it
// afterwards affects nobody else.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SigpipeBlock() {
    if (raised_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void note_raised() { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  bool raised_ = false;
};

}  // namespace

void Child::close_pipes() {
  for (std::intptr_t* fd : {&stdin_, &stdout_, &stderr_}) {
    if (*fd >= 0) ::close(static_cast<int>(*fd));
    *fd = -1;
  }
}

Result<Child> Child::start(const ChildCommand& command) {
  // Every descriptor is close-on-exec, so a child started by another thread at the same moment
  // inherits none of them; dup2() clears the flag on the three the child keeps.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  int null_fd = -1;
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                    &err_pipe[1], &report[0], &report[1], &null_fd}) {
      close_fd(*fd);
    }
  };
  auto fail = [&](const char* what) {
    const int error = errno;
    cleanup();
    return std::unexpected(os_error(what, error));
  };

  if (!command.input || !command.capture_stdout || !command.capture_stderr) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return fail("open /dev/null");
  }
  if (command.input && ::pipe2(in_pipe, O_CLOEXEC) < 0) return fail("pipe");
  if (command.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) < 0) return fail("pipe");
  if (command.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) < 0) return fail("pipe");
  if (::pipe2(report, O_CLOEXEC) < 0) return fail("pipe");

  for (int* fd : {&in_pipe[0], &out_pipe[1], &err_pipe[1], &report[1], &null_fd}) {
    if (*fd >= 0 && !raise_above_std(*fd)) return fail("fcntl");
  }
  const int child_in = command.input ? in_pipe[0] : null_fd;
  const int child_out = command.capture_stdout ? out_pipe[1] : null_fd;
  const int child_err = command.capture_stderr ? err_pipe[1] : null_fd;

  // Everything the child needs is built before fork(): it may not allocate afterwards.
  std::vector<std::string> files = candidates_for(command.program);
  std::vector<char*> file_ptrs;
  for (auto& f : files) file_ptrs.push_back(f.data());
  std::vector<std::string> arg_texts;
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    exec_child(child_in, child_out, child_err, report[1], argv.data(), file_ptrs.data(),
               file_ptrs.size());
  }

  // The child holds its ends now; ours must go, or the pipes never reach their end.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report[1]);
  close_fd(null_fd);

  // The report pipe closes without data when exec succeeds (close-on-exec), and carries the
  // errno when it fails.
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got != 0) {
    if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = EIO;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return std::unexpected(os_error("cannot run " + command.program, exec_error));
  }

  Child child;
  child.id_ = static_cast<std::uint32_t>(pid);
  child.running_ = true;
  child.stdin_ = in_pipe[1];
  child.stdout_ = out_pipe[0];
  child.stderr_ = err_pipe[0];
  if (command.input) {
    child.input_ = *command.input;
    // Writes must never block: the loop in wait() also has to drain the output pipes.
    ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  }
  in_pipe[1] = out_pipe[0] = err_pipe[0] = -1;
  return child;
}

Result<ChildOutput> Child::wait() {
  ChildOutput result;
  if (!running_) return std::unexpected(Error{"wait: no child"});
  const pid_t pid = static_cast<pid_t>(id_);
  std::optional<SigpipeBlock> sigpipe;
  if (stdin_ >= 0) sigpipe.emplace();
  std::size_t written = 0;
  if (stdin_ >= 0 && input_.empty()) {
    ::close(static_cast<int>(stdin_));
    stdin_ = -1;
  }

  siginfo_t info{};
  bool exited = false;
  std::chrono::steady_clock::time_point drain_deadline;
  // Whether the child has exited, asked without reaping it.
  auto check_exit = [&]() -> Status {
    for (;;) {
      info = siginfo_t{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
      if (errno != EINTR) return std::unexpected(os_error("waitid", errno));
    }
    exited = info.si_pid == pid;
    if (exited) drain_deadline = std::chrono::steady_clock::now() + kDrainAfterExit;
    return {};
  };
  char buffer[65536];
  while (stdin_ >= 0 || stdout_ >= 0 || stderr_ >= 0) {
    if (exited && std::chrono::steady_clock::now() >= drain_deadline) break;
    pollfd fds[3];
    std::intptr_t* owners[3];
    nfds_t count = 0;
    if (stdin_ >= 0) {
      fds[count] = {static_cast<int>(stdin_), POLLOUT, 0};
      owners[count++] = &stdin_;
    }
    if (stdout_ >= 0) {
      fds[count] = {static_cast<int>(stdout_), POLLIN, 0};
      owners[count++] = &stdout_;
    }
    if (stderr_ >= 0) {
      fds[count] = {static_cast<int>(stderr_), POLLIN, 0};
      owners[count++] = &stderr_;
    }
    // Once the child has exited, whatever it wrote is already in the pipes; wait no longer
    // for writers it may have left behind.
    const int ready = ::poll(fds, count, exited ? 0 : kExitCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("poll", errno));
    }
    if (ready == 0) {
      if (exited) break;
      if (auto checked = check_exit(); !checked) return std::unexpected(checked.error());
      continue;
    }
    // Output that keeps coming must not hide the exit.
    if (!exited) {
      if (auto checked = check_exit(); !checked) return std::unexpected(checked.error());
    }
    for (nfds_t i = 0; i < count; ++i) {
      const short events = fds[i].revents;
      if (events == 0) continue;
      std::intptr_t& fd = *owners[i];
      if (events & POLLNVAL) return std::unexpected(os_error("poll", EBADF));
      if (&fd == &stdin_) {
        const ssize_t n = ::write(static_cast<int>(fd), input_.data() + written,
                                  input_.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno == EPIPE) sigpipe->note_raised();
        const bool retry = n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
        if (written == input_.size() || (n < 0 && !retry)) {
          ::close(static_cast<int>(fd));
          fd = -1;
        }
        continue;
      }
      const ssize_t n = ::read(static_cast<int>(fd), buffer, sizeof buffer);
      if (n > 0) {
        (&fd == &stdout_ ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ::close(static_cast<int>(fd));
        fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(os_error("read", errno));
      }
    }
  }
  close_pipes();

  // Wait for the exit without reaping: the identifier stays ours until release().
  while (!exited) {
    info = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("waitid", errno));
    }
    exited = true;
  }
  exited_ = true;
  result.exit_code = exit_code_of(info);
  return result;
}

void Child::terminate() const {
  // A started child is never reaped before release(), so its pid still names it here.
  if (running_ && id_ != 0 && id_ <= 0x7FFFFFFFu) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

void Child::release() {
  close_pipes();
  if (!running_) return;
  if (!exited_) terminate();
  int status;
  while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
  }
  running_ = false;
  exited_ = false;
  id_ = 0;
}

}  // namespace vrel
