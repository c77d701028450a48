// A child process for tests: runs its arguments as a list of steps, in order, then exits 0.
//
//   sleep <ms>      sleep that many milliseconds
//   exit <code>     exit at once with that status
//   out <text>      write the text to standard output
//   err <text>      write the text to standard error
//   cat             copy standard input to standard output until end of input
//
// Example: vrel_test_child out hello sleep 100 exit 3
// A step it does not know, or a missing argument, ends it with status 64 and a note on stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

int usage(const std::string& what) {
  std::fprintf(stderr, "vrel_test_child: %s\n", what.c_str());
  return 64;
}

bool to_number(const char* text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes pass through unchanged, as on POSIX.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "cat") {
      char buffer[4096];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        std::fwrite(buffer, 1, got, stdout);
      }
      std::fflush(stdout);
      continue;
    }
    if (i + 1 >= argc) return usage("missing argument after " + step);
    const char* argument = argv[++i];
    long long number = 0;
    if (step == "sleep" && to_number(argument, number) && number >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(number));
    } else if (step == "exit" && to_number(argument, number)) {
      std::fflush(nullptr);
      return static_cast<int>(number);
    } else if (step == "out") {
      std::fputs(argument, stdout);
      std::fflush(stdout);
    } else if (step == "err") {
      std::fputs(argument, stderr);
      std::fflush(stderr);
    } else {
      return usage("bad step " + step + " " + argument);
    }
  }
  return 0;
}
