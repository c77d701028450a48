#include <csignal>

#include "common/platform/command_line.hpp"

namespace vrel {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_binary_stdin() {}

void use_binary_stdout() {}

void use_binary_stderr() {}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vrel
