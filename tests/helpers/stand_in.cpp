// The test child program standing in for the programs the library runs ("git", "hostname").
// Tests put a copy of it on the search path under the name they need; it reads its orders from
// environment variables named after that name: FAKE_GIT_* when called "git", FAKE_HOSTNAME_*
// when called "hostname".
//
//   <P>_MODE     print (default): <P>_STDOUT to standard output, <P>_STDERR to standard error,
//                  exit <P>_EXIT (default 0)
//                sleep: print <P>_STDOUT, sleep a minute, then create the file <P>_MARKER
//                chatty: 1 MiB of 'o' to standard output and 1 MiB of 'e' to standard error,
//                  interleaved, then exit <P>_EXIT
//                args: each argument on its own line, in brackets
//                stdin: copy standard input to standard output
//                replay: answer from canned files in <P>_DIR (see replay())
//                linger: leave a grandchild holding both output pipes for 10 seconds, writing
//                  a dot to each every 10 ms, which then creates the file <P>_MARKER; print
//                  "done" and exit 0
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/platform/env.hpp"
#include "stand_in.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::string prefix;

// Read as UTF-8 through the library (on Windows, getenv() would give the ANSI code page); a
// value that is not Unicode is taken as the bytes it is (POSIX), so tests can order bad output.
std::string env(const std::string& name, const std::string& fallback = "") {
  const vrel::EnvValue value = vrel::env_text(prefix + name);
  if (value) return *value;
  const char* raw = std::getenv((prefix + name).c_str());
  return value.error() == vrel::EnvMissing::NotUnicode && raw != nullptr ? raw : fallback;
}

int exit_code() { return std::atoi(env("EXIT", "0").c_str()); }

// The argument by which the stand-in, started again by itself, knows it is the grandchild of
// "linger".
constexpr const char* kLingerGrandchild = "--linger-grandchild";

// Writes and flushes; false when the bytes could not be written (the reader is gone).
bool put(std::FILE* stream, const std::string& bytes) {
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  return std::fflush(stream) == 0 && written;
}

// Skips a leading "-C <path>"; the answer file is named after the subcommand ("worktree" also
// after its action): "--version.out", "worktree-list.out", "status.out", ... Every call is
// logged to calls.log, one line per call, arguments separated by tabs.
int replay(const std::vector<std::string>& args) {
  const std::filesystem::path dir = env("DIR");
  {
    std::ofstream log(dir / "calls.log", std::ios::app | std::ios::binary);
    for (std::size_t i = 0; i < args.size(); ++i) log << (i ? "\t" : "") << args[i];
    log << '\n';
  }
  std::size_t at = args.size() >= 2 && args[0] == "-C" ? 2 : 0;
  std::string key = at < args.size() ? args[at] : "";
  if (key == "worktree" && at + 1 < args.size()) key += "-" + args[at + 1];
  std::ifstream in(dir / (key + ".out"), std::ios::binary);
  if (!in) {
    put(stderr, "fatal: no canned reply for " + key + "\n");
    return 128;
  }
  put(stdout, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  return 0;
}

// The grandchild of "linger": keeps writing to the standard output and error it inherited for
// 10 seconds, then leaves the marker. It gives up without a marker when its readers are gone.
int linger_as_grandchild() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (!put(stdout, ".") || !put(stderr, ".")) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(env("MARKER")) << "ended\n";
  return 0;
}

#ifdef _WIN32
// Starts this program again as the grandchild, on the standard handles it inherited (they are
// inheritable, as they were handed to this process).
bool start_lingering_grandchild() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (got == 0) return false;
    if (got < self.size()) {
      self.resize(got);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::string_view flag = kLingerGrandchild;
  std::wstring line = L"\"" + self + L"\" " + std::wstring(flag.begin(), flag.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}
#else
bool start_lingering_grandchild() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(linger_as_grandchild());
  return true;
}
#endif

}  // namespace

std::optional<std::string> stand_in_name(const char* argv0) {
  std::string name = std::filesystem::path(argv0).stem().string();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "GIT" || name == "HOSTNAME") return name;
  return std::nullopt;
}

int run_stand_in(const std::string& name, int argc, char** argv) {
  prefix = "FAKE_" + name + "_";
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = env("MODE", "print");

  if (mode == "print") {
    put(stdout, env("STDOUT"));
    put(stderr, env("STDERR"));
    return exit_code();
  }
  if (mode == "sleep") {
    put(stdout, env("STDOUT"));
    std::this_thread::sleep_for(std::chrono::minutes(1));
    if (const std::string marker = env("MARKER"); !marker.empty()) std::ofstream(marker) << "ended\n";
    return 0;
  }
  if (mode == "chatty") {
    const std::string out(4096, 'o');
    const std::string err(4096, 'e');
    for (int i = 0; i < 256; ++i) {
      put(stdout, out);
      put(stderr, err);
    }
    return exit_code();
  }
  if (mode == "args") {
    for (const auto& arg : args) put(stdout, "[" + arg + "]\n");
    return 0;
  }
  if (mode == "stdin") {
    put(stdout, std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()));
    return 0;
  }
  if (mode == "replay") return replay(args);
  if (mode == "linger") {
    if (args.size() == 1 && args[0] == kLingerGrandchild) return linger_as_grandchild();
    if (!start_lingering_grandchild()) {
      put(stderr, "fake: cannot start the grandchild\n");
      return 98;
    }
    put(stdout, "done");
    return 0;
  }
  put(stderr, "fake: unknown mode " + mode + "\n");
  return 99;
}
