// Child processes: start a program by name, feed its input, collect its output, end it.
//
// A program is found through the search path and started directly from an argument vector,
// never through a shell. Its standard streams are pipes or the null device; it inherits the
// environment and the current directory and, on Windows, gets no console window.
//
// The life of a child has three steps. `start` creates it. `wait` feeds the input, drains
// standard output and standard error together (so a child that writes much to either never
// blocks) and waits for the child to exit, but keeps the child's identity reserved: on POSIX the
// exited child is left unreaped, on Windows its process handle stays open. Until `release`, the
// identifier therefore cannot pass to another process, and `terminate` may be called from any
// other thread without the risk of ending a stranger. `release` (or the destructor) reaps the
// child and frees its handles; a child that was never seen to exit is ended first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/error.hpp"

namespace vrel {

struct ChildCommand {
  std::string program;                // looked up on the search path
  std::vector<std::string> args;      // the arguments after the program name
  std::optional<std::string> input;   // standard input: a pipe fed with this text, else null
  bool capture_stdout = true;         // a pipe, else the null device
  bool capture_stderr = true;         // a pipe, else the null device
};

struct ChildOutput {
  int exit_code = 0;  // on POSIX a child ended by signal n gives 128 + n
  std::string out;    // raw bytes of standard output (empty when not captured)
  std::string err;    // raw bytes of standard error (empty when not captured)
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts the program. Any failure to start it (not found on the search path, not executable,
  // out of resources) is the error, carrying the system's description; a program that starts
  // and then exits with a non-zero code is not an error here.
  static Result<Child> start(const ChildCommand& command);

  // The operating system's process identifier.
  std::uint32_t id() const { return id_; }

  // Writes the input (when there is some) and closes standard input, reads standard output and
  // standard error until the child has exited and they run dry, and gives the exit code and
  // the bytes read. A failure of waiting or reading is the error, with the system's
  // description. A write to a child that stopped reading is ignored. Once the child has
  // exited, pipes still held open by its own children are not waited for. Call at most once.
  Result<ChildOutput> wait();

  // Ends the child forcibly (SIGKILL on POSIX, exit code 1 on Windows); failures are ignored.
  // Safe from any thread at any time between `start` and `release`, also after `wait` has
  // returned (the child is then already gone and nothing happens).
  void terminate() const;

  // Reaps the child and closes everything it still holds; ends it first if `wait` did not see
  // it exit. The caller makes sure no other thread can still call `terminate`.
  void release();

 private:
  void close_pipes();

  std::uint32_t id_ = 0;
  std::intptr_t process_ = -1;  // the process handle (Windows); unused on POSIX
  std::intptr_t stdin_ = -1;    // the parent's end of each pipe, or -1
  std::intptr_t stdout_ = -1;
  std::intptr_t stderr_ = -1;
  std::string input_;
  bool exited_ = false;   // `wait` saw the child exit
  bool running_ = false;  // started and not yet released
};

// The Windows command line for `program` and `args`: each argument quoted by the rules the
// C runtime uses to split it again (backslashes doubled before a quote and at the end of a
// quoted argument, an empty argument written as ""). The program name is quoted only when it
// holds a blank. Portable so that it can be checked anywhere.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace vrel
