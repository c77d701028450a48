#include "child.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vrel::test {

StartGate::StartGate() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

StartGate::~StartGate() {
  release();
  if (read_fd_ >= 0) ::close(read_fd_);
}

pid_t StartGate::spawn(const std::vector<std::string>& args) {
  if (read_fd_ < 0) return -1;
  std::vector<char*> argv;
  std::string program = VREL_STORE_HELPER;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // dup2 onto 0 clears close-on-exec for the child's stdin; both original pipe ends are
  // close-on-exec, so the child holds no write end and sees end of file on release().
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_fd_, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void StartGate::release() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

int reap(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  reap(pid);
}

}  // namespace vrel::test
