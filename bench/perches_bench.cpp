// list_result and doctor_result over homes of 10 to 10 000 perches, each beside its floor: the
// raw reads the operation must do for every perch (directory names, info file read and parsed,
// ready marker, liveness, one spool query), with nothing of ours in between.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bench_perches.hpp"
#include "vrel/doctor.hpp"
#include "vrel/list.hpp"

namespace {

using vrel::bench::perch_home;
using vrel::bench::raw_exists;
using vrel::bench::raw_read_file;
using vrel::bench::raw_sqlite_sum;

constexpr const char* kPendingSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

std::vector<std::string> raw_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// The info file's state and pid, parsed; state "" when it cannot be read.
struct RawInfo {
  std::string state;
  long long pid = 0;
};

RawInfo raw_info(const std::string& perch) {
  const auto text = raw_read_file(perch + "/info.json");
  if (!text) return {};
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  return {json.value("state", ""), json.value("pid", 0LL)};
}

bool raw_alive(long long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

void set_per_perch(benchmark::State& state) {
  state.counters["per_perch"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void list(benchmark::State& state) {
  perch_home(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vrel::list_result(false, false, false));
  set_per_perch(state);
}

void list_floor(benchmark::State& state) {
  const std::string vrelery = (perch_home(static_cast<int>(state.range(0))) / "vrelery").string();
  for (auto _ : state) {
    auto names = raw_names(vrelery);
    std::sort(names.begin(), names.end());
    long long pending = 0;
    for (const auto& name : names) {
      const std::string perch = vrelery + "/" + name;
      const RawInfo info = raw_info(perch);
      if (info.state.empty()) continue;
      if (raw_exists(perch + "/ready")) benchmark::DoNotOptimize(raw_alive(info.pid));
      pending += raw_sqlite_sum(perch + "/spool.db", {kPendingSql}, std::time(nullptr));
    }
    benchmark::DoNotOptimize(pending);
  }
  set_per_perch(state);
}

void doctor(benchmark::State& state) {
  perch_home(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vrel::doctor_result(false));
  set_per_perch(state);
}

// The doctor's per-perch reads: the stale-perch check (directory, ready marker, info and
// liveness of ready ones) and the spool-capacity check (directory, message count, body size).
void doctor_floor(benchmark::State& state) {
  const std::string vrelery = (perch_home(static_cast<int>(state.range(0))) / "vrelery").string();
  for (auto _ : state) {
    long long seen = 0;
    for (const auto& name : raw_names(vrelery)) {
      const std::string perch = vrelery + "/" + name;
      if (!raw_exists(perch) || !raw_exists(perch + "/ready")) continue;
      seen += raw_alive(raw_info(perch).pid);
    }
    for (const auto& name : raw_names(vrelery)) {
      const std::string perch = vrelery + "/" + name;
      if (!raw_exists(perch)) continue;
      seen += raw_sqlite_sum(perch + "/spool.db",
                             {"SELECT COUNT(*) FROM messages",
                              "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages"});
    }
    benchmark::DoNotOptimize(seen);
  }
  set_per_perch(state);
}

void perch_counts(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(list)->Apply(perch_counts);
BENCHMARK(list_floor)->Apply(perch_counts);
BENCHMARK(doctor)->Apply(perch_counts);
BENCHMARK(doctor_floor)->Apply(perch_counts);

}  // namespace
