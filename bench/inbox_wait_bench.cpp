// A waiting `vrel inbox --wait` process as the user runs it, beside wait_floor (wait_floor.c): a
// C waiter keeping one spool connection that sleeps on inotify for the ".has-messages" marker,
// takes the messages and prints them.
//
//   wake_up: the waiter is started and left to fall asleep on its notification; then the
//     benchmark runs `vrel send` (a whole process) and measures from the moment that process has
//     exited to the moment the waiter's output line is read. A line read before the sender had
//     exited counts as 0 (it was there when the send returned), and printed_before_send_exited
//     is then 1 (its mean over the repetitions is the share of such wake-ups). Each wake-up is a
//     repetition of its own, and the median counts. Target: under 5 ms. The floor often prints
//     before the sender has exited, so the ratio alone is noise: read both times.
//   idle_wait: a `vrel inbox --wait` (60 seconds longer than the watch) left alone for 5 seconds
//     once asleep: long enough to see any wake-up of its own, though not the 30-second re-check
//     (set VREL_BENCH_IDLE_SECONDS, e.g. to 65, to see that: at most one per 30 seconds). The
//     time shown is the processor time it used meanwhile, wakeups its threads' voluntary context
//     switches, and perch_events the file events in its perch meanwhile (a waiter that touched
//     its own files would cause some). Target: about 0 CPU and no wake-up; the floor never wakes.
//
// Each benchmark makes its own temporary home with the agents bob (who waits) and alice.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

namespace {

using vrel::bench::ChildProcess;
using vrel::bench::Clock;
using vrel::bench::idle_time;

bool join_both() {
  return vrel::bench::join_as_this_process("bob") && vrel::bench::join_as_this_process("alice");
}

// Starts the waiter and gives it once it sleeps on its notification.
std::optional<ChildProcess> start_asleep(const std::vector<std::string>& args) {
  ChildProcess waiter = ChildProcess::start(args, true, true);
  if (!waiter.running() ||
      !vrel::bench::wait_until_sleeping_on_inotify(waiter.pid(), std::chrono::seconds(10))) {
    return std::nullopt;
  }
  return waiter;
}

// One wake-up: the waiter asleep, one `vrel send`, the waiter's line.
struct WakeUp {
  double seconds;       // from the send's exit to the line; negative when the line came first
  double send_seconds;  // how long the send process ran
};

std::optional<WakeUp> wake_once(const std::vector<std::string>& waiter_args) {
  auto waiter = start_asleep(waiter_args);
  if (!waiter) return std::nullopt;
  std::optional<std::string> line;
  Clock::time_point printed;
  std::thread reader([&] {
    line = waiter->read_line(Clock::now() + std::chrono::seconds(10));
    printed = Clock::now();
  });
  const auto send_started = Clock::now();
  ChildProcess sender = ChildProcess::start(
      {vrel::bench::vrel_path(), "send", "--from", "alice", "bob", "ping"}, false);
  const auto sent = sender.wait_exit(Clock::now() + std::chrono::seconds(10));
  reader.join();
  (void)waiter->wait_exit(Clock::now() + std::chrono::seconds(10));
  if (!sent || sent->status != 0 || !line || line->find("\"ping\"") == std::string::npos) {
    return std::nullopt;
  }
  return WakeUp{std::chrono::duration<double>(printed - sent->ended_at).count(),
                std::chrono::duration<double>(sent->ended_at - send_started).count()};
}

void measure_wake_up(benchmark::State& state, const std::vector<std::string>& waiter_args) {
  // A first wake-up in the new home, untimed: the files every later one finds are there.
  if (!wake_once(waiter_args)) return state.SkipWithError("the message did not arrive");
  int early = 0;
  int runs = 0;
  double send_seconds = 0;
  for (auto _ : state) {
    const auto woke = wake_once(waiter_args);
    if (!woke) {
      state.SkipWithError("the message did not arrive");
      break;
    }
    early += woke->seconds < 0;
    ++runs;
    send_seconds += woke->send_seconds;
    state.SetIterationTime(std::max(0.0, woke->seconds));
  }
  if (runs == 0) return;
  state.counters["printed_before_send_exited"] = static_cast<double>(early) / runs;
  state.counters["send_process_ms"] = 1000 * send_seconds / runs;
}

void wake_up(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!join_both()) return state.SkipWithError("vrel join failed");
  measure_wake_up(state, {vrel::bench::vrel_path(), "inbox", "bob", "--wait", "30"});
}

void wake_up_floor(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!join_both()) return state.SkipWithError("vrel join failed");
  measure_wake_up(state, {WAIT_FLOOR_PATH, (home.vrelery() / "bob").string(), "bob"});
}

// File events in a directory, counted from the moment of construction.
class DirectoryEvents {
 public:
  explicit DirectoryEvents(const std::string& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_ALL_EVENTS);
  }
  ~DirectoryEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;

  long long count() {
    alignas(inotify_event) char buffer[8192];
    ssize_t got = 0;
    while (fd_ >= 0 && (got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  long long count_ = 0;
};

void measure_idle(benchmark::State& state, const std::vector<std::string>& waiter_args,
                  const std::string& perch) {
  for (auto _ : state) {
    auto waiter = start_asleep(waiter_args);
    if (!waiter) {
      state.SkipWithError("the waiter did not go to sleep on its notification");
      break;
    }
    DirectoryEvents events(perch);
    const auto before = vrel::bench::process_counts(waiter->pid());
    std::this_thread::sleep_for(idle_time());
    const auto after = vrel::bench::process_counts(waiter->pid());
    const long long seen = events.count();
    waiter->terminate(SIGTERM);
    if (!before || !after) {
      state.SkipWithError("cannot read the waiter's counts");
      break;
    }
    state.SetIterationTime(static_cast<double>(after->cpu_ns - before->cpu_ns) * 1e-9);
    state.counters["wakeups"] =
        static_cast<double>(after->voluntary_switches - before->voluntary_switches);
    state.counters["perch_events"] = static_cast<double>(seen);
    state.counters["idle_s"] = static_cast<double>(idle_time().count());
  }
}

void idle_wait(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!join_both()) return state.SkipWithError("vrel join failed");
  const std::string wait = std::to_string(idle_time().count() + 60);
  measure_idle(state, {vrel::bench::vrel_path(), "inbox", "bob", "--wait", wait},
               (home.vrelery() / "bob").string());
}

void idle_wait_floor(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!join_both()) return state.SkipWithError("vrel join failed");
  const std::string perch = (home.vrelery() / "bob").string();
  measure_idle(state, {WAIT_FLOOR_PATH, perch, "bob"}, perch);
}

// One wake-up per repetition, so that the median (what the ratio lines use) is the median
// wake-up: a few slow disk flushes would dominate a mean.
void wake_ups(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(1)->Repetitions(25)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(wake_up)->Apply(wake_ups);
BENCHMARK(wake_up_floor)->Apply(wake_ups);
BENCHMARK(idle_wait)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(idle_wait_floor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
