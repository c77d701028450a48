// Big spools, with whole vrel processes: how the commands a user runs cost as an agent's spool
// grows. Each is timed by the processor time (user + system) of the process, start-up included;
// wall_ms is its wall time (commits wait for the disk). The growth lines give the time at the
// largest size over the time at the smallest: the target is flat, within 1.5x (the doctor 2x).
//
//   inbox_limit1/N: `vrel inbox --limit 1` with N messages pending; beside take_floor (take_floor.c):
//     a C program doing one take (BEGIN IMMEDIATE, SELECT ... LIMIT 1, UPDATE, COMMIT, print)
//     on the same spool. What was taken is made pending again after each run, untimed.
//   inbox_kept/N: the same with 10 pending and N delivered messages kept (delivered a day ago,
//     so the take's housekeeping keeps them), beside the floor on the same spool.
//   list_pending/N: `vrel list` with one agent that has N messages pending.
//   doctor_rows/N: `vrel doctor` with one agent whose spool holds N messages; its fixed costs
//     (git, the registry probe) are the same at both sizes, so the growth is the spool's part.
//   migrate/100000: the first `vrel inbox --peek --limit 1` on a spool of 100,000 messages in
//     the schema of older versions (no claim or handover column, no index, no totals): the
//     one-time migration, timed by wall time, its processor time in cpu_ms. No floor.
//
// The spools are filled with SQL directly; each benchmark makes its own temporary home.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vrel::bench::Clock;

// Runs the SQL on the database (one connection, closed afterwards); false on any error.
bool exec_sql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK &&
              sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// INSERT of `count` messages from alice with the given delivery time (0: pending).
std::string insert_messages(long long count, long long delivered, std::time_t now) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
         "SELECT 'alice', 'message number ' || i || ' of a usual length, more or less', " +
         std::to_string(now) + ", 0, " + std::to_string(delivered) + ", 0 FROM n;";
}

// A home whose agent bob (joined, this process standing for it) has `delivered` messages
// delivered a day ago, then `pending` pending ones. Gives bob's spool, or nothing on a failure.
std::optional<fs::path> fill_home(const vrel::test::TempHome& home, long long pending,
                                  long long delivered) {
  if (!vrel::bench::join_as_this_process("bob")) return std::nullopt;
  const fs::path spool = home.vrelery() / "bob" / "spool.db";
  const std::time_t now = std::time(nullptr);
  std::string sql = "BEGIN;";
  if (delivered > 0) sql += insert_messages(delivered, now - 24 * 60 * 60, now - 24 * 60 * 60);
  if (pending > 0) sql += insert_messages(pending, 0, now);
  if (!exec_sql(spool, sql + "COMMIT;")) return std::nullopt;
  return spool;
}

// Runs the program once per iteration, timed by its processor time; `repend` (SQL run on the
// spool after each run, untimed) makes what it took pending again.
void time_runs(benchmark::State& state, const std::vector<std::string>& args,
               const fs::path& spool, const std::string& expected, const std::string& repend) {
  double wall_seconds = 0;
  for (auto _ : state) {
    const auto run = vrel::bench::run_process(args);
    if (!run || run->exit.status != 0 || run->output.find(expected) == std::string::npos) {
      state.SkipWithError(("it failed: " + args[0] + " " + args[1]).c_str());
      break;
    }
    state.SetIterationTime(run->exit.cpu_seconds);
    wall_seconds += std::chrono::duration<double>(run->exit.ended_at - run->started_at).count();
    if (!repend.empty() && !exec_sql(spool, repend)) {
      state.SkipWithError("cannot make the taken message pending again");
      break;
    }
  }
  if (state.iterations() > 0) {
    state.counters["wall_ms"] = 1000 * wall_seconds / static_cast<double>(state.iterations());
  }
}

// Messages taken during the benchmark (delivered after it began) are pending again.
std::string repend_since(std::time_t start) {
  return "UPDATE messages SET delivered = 0, claim = NULL WHERE delivered >= " +
         std::to_string(start);
}

constexpr const char* kTaken = "\"from\":\"alice\"";

void take_one(benchmark::State& state, long long pending, long long delivered, bool floor) {
  vrel::test::TempHome home;
  const auto spool = fill_home(home, pending, delivered);
  if (!spool) return state.SkipWithError("cannot fill the spool");
  const auto start = std::time(nullptr);
  const std::vector<std::string> args =
      floor ? std::vector<std::string>{TAKE_FLOOR_PATH, spool->string(), "bob"}
            : std::vector<std::string>{vrel::bench::vrel_path(), "inbox", "bob", "--limit", "1"};
  time_runs(state, args, *spool, kTaken, repend_since(start));
}

void inbox_limit1(benchmark::State& state) { take_one(state, state.range(0), 0, false); }
void inbox_limit1_floor(benchmark::State& state) { take_one(state, state.range(0), 0, true); }
void inbox_kept(benchmark::State& state) { take_one(state, 10, state.range(0), false); }
void inbox_kept_floor(benchmark::State& state) { take_one(state, 10, state.range(0), true); }

void list_pending(benchmark::State& state) {
  vrel::test::TempHome home;
  const auto spool = fill_home(home, state.range(0), 0);
  if (!spool) return state.SkipWithError("cannot fill the spool");
  const std::string expected = "\"pending\":" + std::to_string(state.range(0));
  time_runs(state, {vrel::bench::vrel_path(), "list"}, *spool, expected, "");
}

void doctor_rows(benchmark::State& state) {
  vrel::test::TempHome home;
  const auto spool = fill_home(home, state.range(0), 0);
  if (!spool) return state.SkipWithError("cannot fill the spool");
  time_runs(state, {vrel::bench::vrel_path(), "doctor"}, *spool, "\"pass_count\"", "");
}

// The messages table as older versions made it, with `count` rows: all but ten delivered a day
// ago.
bool make_old_spool(const fs::path& file, long long count) {
  const std::time_t now = std::time(nullptr);
  return exec_sql(file,
                  "PRAGMA journal_mode = WAL; BEGIN; CREATE TABLE messages ("
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                  "body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                  "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                  "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);" +
                      insert_messages(count - 10, now - 24 * 60 * 60, now - 24 * 60 * 60) +
                      insert_messages(10, 0, now) + "COMMIT;");
}

void migrate(benchmark::State& state) {
  vrel::test::TempHome home;
  if (!vrel::bench::join_as_this_process("bob")) return state.SkipWithError("vrel join failed");
  const fs::path old_spool = home.path() / "old-spool.db";
  if (!make_old_spool(old_spool, state.range(0))) {
    return state.SkipWithError("cannot make the old spool");
  }
  const fs::path spool = home.vrelery() / "bob" / "spool.db";
  double cpu_seconds = 0;
  for (auto _ : state) {
    // A fresh copy of the old spool for every run (its WAL was checkpointed when it closed).
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(spool.string() + suffix);
    fs::copy_file(old_spool, spool);
    const auto run = vrel::bench::run_process(
        {vrel::bench::vrel_path(), "inbox", "bob", "--peek", "--limit", "1"});
    if (!run || run->exit.status != 0 || run->output.find(kTaken) == std::string::npos) {
      state.SkipWithError("vrel inbox --peek failed on the old spool");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(run->exit.ended_at - run->started_at).count());
    cpu_seconds += run->exit.cpu_seconds;
  }
  if (state.iterations() > 0) {
    state.counters["cpu_ms"] = 1000 * cpu_seconds / static_cast<double>(state.iterations());
  }
}

void sizes(benchmark::internal::Benchmark* b, std::vector<long long> counts) {
  for (const long long count : counts) b->Arg(count);
  b->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
}

BENCHMARK(inbox_limit1)->Apply([](auto* b) { sizes(b, {10, 1000, 100000}); });
BENCHMARK(inbox_limit1_floor)->Apply([](auto* b) { sizes(b, {10, 1000, 100000}); });
BENCHMARK(inbox_kept)->Apply([](auto* b) { sizes(b, {0, 100000}); });
BENCHMARK(inbox_kept_floor)->Apply([](auto* b) { sizes(b, {0, 100000}); });
BENCHMARK(list_pending)->Apply([](auto* b) { sizes(b, {10, 100000}); });
BENCHMARK(doctor_rows)->Apply([](auto* b) { sizes(b, {10, 100000}); });
BENCHMARK(migrate)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
