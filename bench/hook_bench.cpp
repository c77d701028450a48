// The session hooks as Claude Code runs them, whole processes with their JSON input on standard
// input:
//
//   session_start/N: `vrel hook session-start` with N other agents online, timed by the processor
//     time the process used (wall_ms beside it). Its work must not grow with the agents online:
//     the growth line (N = 1000 over N = 2) should stay within 1.5x. No floor: the comparison is
//     the command with itself at both sizes.
//   hook_wait_idle: a `vrel hook wait` for an interactive host, left alone once asleep (5 seconds,
//     or VREL_BENCH_IDLE_SECONDS): the processor time it used and its wake-ups (voluntary context
//     switches of its threads). Target: about 0 CPU and no wake-up but the 30-second re-check;
//     the floor is the inotify waiter of inbox_wait_bench, which never wakes.
//
// Each benchmark makes its own temporary home; the host is this benchmark process (CLAUDE_PID),
// so the agents count as running while it runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/env.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vrel::bench::ChildProcess;
using vrel::bench::Clock;
using vrel::bench::idle_time;

// The hook input of one event for session "bench-session" in `cwd`, written to a file.
fs::path hook_input(const vrel::test::TempHome& home, const std::string& event,
                    const std::string& source) {
  const fs::path file = home.path() / ("input-" + event + ".json");
  std::ofstream out(file);
  out << "{\"session_id\":\"bench-session\",\"cwd\":\"" << (home.path() / "proj").string()
      << "\",\"hook_event_name\":\"" << event << "\",\"source\":\"" << source << "\"}";
  return file;
}

// The host the hooks act for is this process, seen as an interactive session.
void act_as_host() {
  (void)vrel::set_env_text("CLAUDE_PID", std::to_string(::getpid()));
  (void)vrel::set_env_text("CLAUDE_CODE_ENTRYPOINT", "cli");
}

void session_start(benchmark::State& state) {
  vrel::test::TempHome home;
  act_as_host();
  fs::create_directories(home.path() / "proj");
  for (long long i = 0; i < state.range(0); ++i) {
    if (!vrel::bench::join_as_this_process("agent-" + std::to_string(i))) {
      return state.SkipWithError("vrel join failed");
    }
  }
  const fs::path input = hook_input(home, "SessionStart", "resume");
  double wall_seconds = 0;
  for (auto _ : state) {
    const auto run = vrel::bench::run_process(
        {vrel::bench::vrel_path(), "hook", "session-start"}, std::chrono::seconds(60),
        input.string());
    if (!run || run->exit.status != 0 || run->output.find("You are the agent") == std::string::npos) {
      state.SkipWithError("vrel hook session-start failed");
      break;
    }
    state.SetIterationTime(run->exit.cpu_seconds);
    wall_seconds += std::chrono::duration<double>(run->exit.ended_at - run->started_at).count();
  }
  if (state.iterations() > 0) {
    state.counters["wall_ms"] = 1000 * wall_seconds / static_cast<double>(state.iterations());
  }
}

// The processor time and wake-ups of a waiter left alone once it sleeps on its notification.
void measure_idle(benchmark::State& state, const std::vector<std::string>& args,
                  const std::string& input) {
  for (auto _ : state) {
    ChildProcess waiter = ChildProcess::start(args, false, true, input);
    if (!waiter.running() ||
        !vrel::bench::wait_until_sleeping_on_inotify(waiter.pid(), std::chrono::seconds(10))) {
      state.SkipWithError("the waiter did not go to sleep on its notification");
      break;
    }
    const auto before = vrel::bench::process_counts(waiter.pid());
    std::this_thread::sleep_for(idle_time());
    const auto after = vrel::bench::process_counts(waiter.pid());
    waiter.terminate(SIGTERM);
    if (!before || !after) {
      state.SkipWithError("cannot read the waiter's counts");
      break;
    }
    state.SetIterationTime(static_cast<double>(after->cpu_ns - before->cpu_ns) * 1e-9);
    state.counters["wakeups"] =
        static_cast<double>(after->voluntary_switches - before->voluntary_switches);
    state.counters["idle_s"] = static_cast<double>(idle_time().count());
  }
}

void hook_wait_idle(benchmark::State& state) {
  vrel::test::TempHome home;
  act_as_host();
  fs::create_directories(home.path() / "proj");
  const auto started = vrel::bench::run_process(
      {vrel::bench::vrel_path(), "hook", "session-start"}, std::chrono::seconds(60),
      hook_input(home, "SessionStart", "startup").string());
  if (!started || started->exit.status != 0) return state.SkipWithError("session-start failed");
  measure_idle(state, {vrel::bench::vrel_path(), "hook", "wait"},
               hook_input(home, "Stop", "").string());
}

void hook_wait_idle_floor(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!vrel::bench::join_as_this_process("bob")) return state.SkipWithError("vrel join failed");
  const std::string perch = (home.vrelery() / "bob").string();
  measure_idle(state, {WAIT_FLOOR_PATH, perch, "bob"}, "");
}

BENCHMARK(session_start)
    ->Arg(2)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hook_wait_idle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(hook_wait_idle_floor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
