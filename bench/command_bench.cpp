// The whole vrel command as a process. `vrel send` queuing a message beside a minimal C program
// doing the same steps (send_floor.c), both timed by the CPU time (user + system) the child
// used, start-up included; and `vrel list` over homes of 100 to 10 000 perches with the child's
// peak resident memory (max_rss_kb), which should stay flat. Children are started through
// child_usage, which reports what they alone used.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/bench_perches.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildUsage {
  bool ok = false;
  double cpu_seconds = 0;
  long max_rss_kb = 0;
};

// Runs the program through child_usage (see child_usage.c for why) and gives what the program
// alone used.
ChildUsage run_child(std::vector<std::string> args) {
  args.insert(args.begin(), CHILD_USAGE_PATH);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  ChildUsage usage;
  if (::pipe(out) != 0) return usage;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return usage;
  }
  int exit_code = -1;
  long long cpu_microseconds = 0;
  long max_rss_kb = 0;
  if (std::sscanf(report.c_str(), "%d %lld %ld", &exit_code, &cpu_microseconds, &max_rss_kb) != 3) {
    return usage;
  }
  usage.ok = exit_code == 0;
  usage.cpu_seconds = static_cast<double>(cpu_microseconds) * 1e-6;
  usage.max_rss_kb = max_rss_kb;
  return usage;
}

void time_children(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    const ChildUsage usage = run_child(args);
    if (!usage.ok) {
      state.SkipWithError("the child failed");
      break;
    }
    state.SetIterationTime(usage.cpu_seconds);
  }
}

void vrel_send(benchmark::State& state) {
  vrel::test::TempHome home;
  fs::create_directories(home.vrelery() / "bob");
  time_children(state, {VREL_COMMAND_PATH, "send", "--from", "alice", "bob", "hello there"});
}

void vrel_send_floor(benchmark::State& state) {
  vrel::test::TempHome home;
  fs::create_directories(home.vrelery() / "bob");
  // The floor expects the registry and the spool to exist, as they do after the first send.
  (void)run_child({VREL_COMMAND_PATH, "send", "--from", "alice", "bob", "hello there"});
  time_children(state, {SEND_FLOOR_PATH, "bob", "alice", "hello there"});
}

void vrel_list(benchmark::State& state) {
  vrel::bench::perch_home(static_cast<int>(state.range(0)));
  long max_rss_kb = 0;
  for (auto _ : state) {
    const ChildUsage usage = run_child({VREL_COMMAND_PATH, "list"});
    if (!usage.ok) {
      state.SkipWithError("vrel list failed");
      break;
    }
    max_rss_kb = std::max(max_rss_kb, usage.max_rss_kb);
    state.SetIterationTime(usage.cpu_seconds);
  }
  state.counters["max_rss_kb"] = static_cast<double>(max_rss_kb);
}

BENCHMARK(vrel_send)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(vrel_send_floor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(vrel_list)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
