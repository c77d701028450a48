// How fast a waiting reader sees a message, and what an idle wait costs.
//
//   BM_MessageSeenAfterCommit: a thread waits in wait_for_mail while the benchmark thread queues
//     one message; the time measured runs from the moment spool_enqueue returns (the message has
//     committed and the marker is written) until the waiter has returned. Expected: well under
//     50 ms (the notification, not the periodic re-check, wakes the waiter).
//   BM_IdleWaitCpu: one wait of a whole second on an empty spool; the counter cpu_ms_per_s is the
//     processor time the process used meanwhile. Expected: close to 0 (the wait sleeps in the
//     system; it wakes only for the periodic re-check).
//
// It makes its own temporary ZUT_HOME.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "common/platform/env.hpp"
#include "common/spool/mail_wait.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A fresh home under the temporary directory with the perch "bench" and its spool.
std::filesystem::path make_home(const std::string& name) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("vrel-bench-" + name + "-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(home);
  (void)vrel::set_env_text("ZUT_HOME", home.string());
  (void)vrel::spool_pending_count("bench", vrel::vrelery_dir());
  return home;
}

void BM_MessageSeenAfterCommit(benchmark::State& state) {
  const auto home = make_home("latency");
  const auto vrelery = vrel::vrelery_dir();
  for (auto _ : state) {
    state.PauseTiming();
    (void)vrel::spool_take("bench", vrelery);  // start from an empty inbox
    Clock::time_point seen;
    std::thread waiter([&] {
      (void)vrel::wait_for_mail("bench", vrelery, Clock::now() + std::chrono::seconds(10));
      seen = Clock::now();
    });
    // Give the waiter time to go to sleep, so the notification path is what is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)vrel::spool_enqueue("bench", "bencher", "ping", vrelery);
    const auto committed = Clock::now();
    waiter.join();
    state.SetIterationTime(std::chrono::duration<double>(seen - committed).count());
    state.ResumeTiming();
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_MessageSeenAfterCommit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_IdleWaitCpu(benchmark::State& state) {
  const auto home = make_home("idle");
  const auto vrelery = vrel::vrelery_dir();
  double cpu_seconds = 0;
  double wall_seconds = 0;
  for (auto _ : state) {
    const std::clock_t cpu_before = std::clock();
    const auto wall_before = Clock::now();
    (void)vrel::wait_for_mail("bench", vrelery, Clock::now() + std::chrono::seconds(1));
    cpu_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    wall_seconds += std::chrono::duration<double>(Clock::now() - wall_before).count();
  }
  state.counters["cpu_ms_per_s"] = wall_seconds > 0 ? 1000 * cpu_seconds / wall_seconds : 0;
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_IdleWaitCpu)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
