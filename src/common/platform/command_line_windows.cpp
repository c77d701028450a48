#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/platform/command_line.hpp"
#include "common/platform/wide.hpp"

namespace vrel {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow_lossy(wide[i]));
  LocalFree(wide);
  return args;
}

void use_binary_stdin() { _setmode(_fileno(stdin), _O_BINARY); }

void use_binary_stdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

void use_binary_stderr() {
  std::fflush(stderr);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool guard_standard_streams() { return false; }

void ignore_broken_pipes() {}

}  // namespace vrel
