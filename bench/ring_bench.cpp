// The ring round trip as two agents run it, every step a whole vrel process. bob answers in a
// loop: `vrel inbox bob --wait 30`, then `vrel send --from bob alice answer`; each round trip
// starts once bob's wait has gone to sleep on its notification again, as for an agent that
// waits for requests (otherwise the next question would overlap the last answer's processes).
//
//   ring: the wall time of `vrel ring --from alice bob question`, from its start until it has
//     exited with the reply.
//   ring_floor: the same round trip without ring: `vrel send --from alice bob question`, then
//     `vrel inbox alice --wait 30` until it has exited with the reply.
// Each round trip is a repetition of its own and the median counts. Target: at most 1.2 times
// the floor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

namespace {

using vrel::bench::Clock;
using vrel::bench::run_vrel;

// bob, answering every message with one of his own until stopped: stop() wakes his wait with a
// last message that he does not answer.
class Responder {
 public:
  Responder() : thread_([this] { run(); }) {}
  ~Responder() { stop(); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void stop() {
    if (stopping_.exchange(true)) return;
    (void)run_vrel({"send", "--from", "alice", "bob", "stop"});
    thread_.join();
  }
  bool failed() const { return failed_; }

  // Waits until bob waits for the next question, asleep on his notification.
  bool wait_until_waiting() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && !failed_) {
      const pid_t waiting = waiting_;
      if (waiting > 0 && vrel::bench::wait_until_sleeping_on_inotify(
                             waiting, std::chrono::milliseconds(100))) {
        return true;
      }
    }
    return false;
  }

 private:
  void run() {
    while (!stopping_) {
      auto inbox = vrel::bench::ChildProcess::start(
          {vrel::bench::vrel_path(), "inbox", "bob", "--wait", "30"});
      waiting_ = inbox.pid();
      const auto deadline = Clock::now() + std::chrono::seconds(40);
      std::string taken;
      while (auto line = inbox.read_line(deadline)) taken += *line;
      waiting_ = -1;
      const auto exit = inbox.wait_exit(deadline);
      if (!exit || exit->status != 0) {
        failed_ = true;
        return;
      }
      if (stopping_ || taken.find("\"question\"") == std::string::npos) continue;
      if (!run_vrel({"send", "--from", "bob", "alice", "answer"})) {
        failed_ = true;
        return;
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<pid_t> waiting_{-1};  // bob's waiting inbox process, while it runs
  std::thread thread_;
};

bool join_both() {
  return vrel::bench::join_as_this_process("bob") && vrel::bench::join_as_this_process("alice");
}

// One ring once bob waits: its wall time, or nothing when it got no answer.
std::optional<double> ring_once(Responder& bob) {
  if (!bob.wait_until_waiting()) return std::nullopt;
  const auto run = vrel::bench::run_process({vrel::bench::vrel_path(), "ring", "--from", "alice",
                                             "--timeout", "10", "bob", "question"});
  if (!run || run->exit.status != 0 || run->output.find("\"answer\"") == std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(run->exit.ended_at - run->started_at).count();
}

// The same round trip with send, then inbox --wait.
std::optional<double> send_and_wait_once(Responder& bob) {
  if (!bob.wait_until_waiting()) return std::nullopt;
  const auto started = Clock::now();
  const auto sent = run_vrel({"send", "--from", "alice", "bob", "question"});
  const auto reply =
      vrel::bench::run_process({vrel::bench::vrel_path(), "inbox", "alice", "--wait", "10"});
  if (!sent || !reply || reply->exit.status != 0 ||
      reply->output.find("\"answer\"") == std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(reply->exit.ended_at - started).count();
}

void measure_round_trips(benchmark::State& state, std::optional<double> (*round_trip)(Responder&)) {
  vrel::test::TempHome home;
  if (!join_both()) return state.SkipWithError("vrel join failed");
  Responder bob;
  // A first round trip in the new home, untimed: the files every later one finds are there.
  if (!round_trip(bob)) return state.SkipWithError("no answer");
  for (auto _ : state) {
    const auto seconds = round_trip(bob);
    if (!seconds) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(*seconds);
  }
  bob.stop();
  if (bob.failed()) state.SkipWithError("bob's loop failed");
}

void ring(benchmark::State& state) { measure_round_trips(state, ring_once); }
void ring_floor(benchmark::State& state) { measure_round_trips(state, send_and_wait_once); }

// One round trip per repetition: the median (what the ratio line uses) is the median round trip.
void round_trips(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(1)->Repetitions(25)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(ring)->Apply(round_trips);
BENCHMARK(ring_floor)->Apply(round_trips);

}  // namespace
