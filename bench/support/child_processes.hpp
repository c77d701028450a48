// Whole processes for the benchmarks that measure what a user runs: starting a program with its
// standard output on a pipe, reading its lines and waiting for its end with time limits, and
// what the system tells about a running process (its CPU time, its wake-ups, whether it sleeps on
// a file notification). Linux only, like the benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vrel::bench {

using Clock = std::chrono::steady_clock;

// A started child. Ending it (terminate) or waiting for it (wait_exit) reaps it; the destructor
// terminates a child still running, so no benchmark leaves one behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Starts args[0] (a path) with args as its arguments and the benchmark's environment. Its
  // standard output goes to a pipe the benchmark reads (read_line) unless `capture_output` is
  // false (then to the null device); its standard input is the null device and its error output
  // the benchmark's own unless `quiet`. Gives an empty ChildProcess (running() false) when it
  // cannot be started.
  // With `input_file`, standard input is that file instead of the null device.
  static ChildProcess start(const std::vector<std::string>& args, bool capture_output = true,
                            bool quiet = false, const std::string& input_file = "");

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line feed), or nothing when the output ended
  // or the deadline passed first.
  std::optional<std::string> read_line(Clock::time_point deadline);

  struct Exit {
    int status = -1;                // the exit status; -1 when it was ended by a signal
    Clock::time_point ended_at;     // when its end was seen
    double cpu_seconds = 0;         // user + system time of the child
  };
  // Waits for the child to end, up to the deadline; nothing when it is still running then.
  std::optional<Exit> wait_exit(Clock::time_point deadline);

  // Sends it `signal`, and SIGKILL when it has not ended 5 seconds later; reaps it.
  void terminate(int signal);

 private:
  // Kills it when still running and closes its output.
  void end();

  pid_t pid_ = -1;
  int out_ = -1;     // the read end of its standard output, or -1
  int pidfd_ = -1;   // readable once it has ended
  std::string pending_;  // output read beyond the last line given
};

// Runs a program to its end (standard output captured) and gives its exit, or nothing when it
// could not be started or did not end within `limit` (it is killed then).
struct Finished {
  ChildProcess::Exit exit;
  Clock::time_point started_at;
  std::string output;
};
std::optional<Finished> run_process(const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                                    const std::string& input_file = "");

// The built vrel command.
inline const char* vrel_path() { return VREL_COMMAND_PATH; }

// Runs `vrel ARGS...` and gives its output, or nothing unless it exits 0 within 60 s.
std::optional<std::string> run_vrel(std::vector<std::string> args);

// `vrel join ID --pid P` with this process as P, so the agent counts as running while the
// benchmark runs; false when it fails.
bool join_as_this_process(const std::string& id);

// What the system counts for a running process, summed over its threads.
struct ProcessCounts {
  long long cpu_ns = 0;                // time spent on a processor
  long long voluntary_switches = 0;    // each time a thread went to sleep: its wake-ups
};
std::optional<ProcessCounts> process_counts(pid_t pid);

// Whether the process has an inotify watch and is asleep (state S) — a waiter ready for a
// notification.
bool sleeps_on_inotify(pid_t pid);

// Waits until sleeps_on_inotify(pid) holds; false when it does not within `limit`.
bool wait_until_sleeping_on_inotify(pid_t pid, std::chrono::milliseconds limit);

// How long an idle waiter is watched: 5 seconds unless VREL_BENCH_IDLE_SECONDS says otherwise.
std::chrono::seconds idle_time();

}  // namespace vrel::bench
