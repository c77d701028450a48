// The ring round trip as two agents run it, every step a whole vrel process. bob answers in a
// loop: `vrel inbox bob --wait 30`, then `vrel send --from bob alice answer`.
//
//   ring: the wall time of `vrel ring --from alice bob question`, from its start until it has
//     exited with the reply.
//   ring_floor: the same round trip without ring: `vrel send --from alice bob question`, then
//     `vrel inbox alice --wait 30` until it has exited with the reply.
// Target: at most 1.2 times the floor.
#include <benchmark/benchmark.h>

#include <atomic>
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

 private:
  void run() {
    while (!stopping_) {
      const auto taken = run_vrel({"inbox", "bob", "--wait", "30"});
      if (!taken) {
        failed_ = true;
        return;
      }
      if (stopping_ || taken->find("\"question\"") == std::string::npos) continue;
      if (!run_vrel({"send", "--from", "bob", "alice", "answer"})) {
        failed_ = true;
        return;
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

bool join_both() {
  return vrel::bench::join_as_this_process("bob") && vrel::bench::join_as_this_process("alice");
}

void ring(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!join_both()) return state.SkipWithError("vrel join failed");
  Responder bob;
  for (auto _ : state) {
    const auto run = vrel::bench::run_process({vrel::bench::vrel_path(), "ring", "--from", "alice",
                                               "--timeout", "10", "bob", "question"});
    if (!run || run->exit.status != 0 || run->output.find("\"answer\"") == std::string::npos) {
      state.SkipWithError("the ring got no answer");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(run->exit.ended_at - run->started_at).count());
  }
  bob.stop();
  if (bob.failed()) state.SkipWithError("bob's loop failed");
}

void ring_floor(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!join_both()) return state.SkipWithError("vrel join failed");
  Responder bob;
  for (auto _ : state) {
    const auto started = Clock::now();
    const auto sent = run_vrel({"send", "--from", "alice", "bob", "question"});
    const auto reply = vrel::bench::run_process(
        {vrel::bench::vrel_path(), "inbox", "alice", "--wait", "10"});
    if (!sent || !reply || reply->exit.status != 0 ||
        reply->output.find("\"answer\"") == std::string::npos) {
      state.SkipWithError("the send and wait got no answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(reply->exit.ended_at - started).count());
  }
  bob.stop();
  if (bob.failed()) state.SkipWithError("bob's loop failed");
}

BENCHMARK(ring)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(ring_floor)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
