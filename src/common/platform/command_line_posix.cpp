#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "common/platform/command_line.hpp"

namespace vrel {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_binary_stdin() {}

void use_binary_stdout() {}

void use_binary_stderr() {}

bool guard_standard_streams() {
  bool stdout_missing = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) stdout_missing = true;
    // open() gives the lowest free number: this one.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != -1 && null != fd) ::close(null);
  }
  return stdout_missing;
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vrel
