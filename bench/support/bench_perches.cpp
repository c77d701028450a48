#include "support/bench_perches.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "common/platform/process.hpp"
#include "support/env.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"
#include "vrel/list.hpp"

namespace vrel::bench {
namespace {

// Removes every home made here when the program ends.
struct Homes {
  fs::path root = test::make_temp_dir("vrel-bench-");
  std::map<int, fs::path> by_count;
  ~Homes() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Homes& homes() {
  static Homes all;
  return all;
}

}  // namespace

const fs::path& perch_home(int count) {
  auto& all = homes();
  auto found = all.by_count.find(count);
  if (found == all.by_count.end()) {
    const fs::path home = all.root / std::to_string(count);
    const std::string pid = std::to_string(current_process_id());
    for (int i = 0; i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "agent-%05d", i);
      test::make_perch(home / "vrelery", id, test::info_text("listener", pid), i % 2 == 0);
    }
    test::set_env("ZUT_HOME", home.string());
    (void)list_result(false, false, false);  // creates every spool
    found = all.by_count.emplace(count, home).first;
  }
  test::set_env("ZUT_HOME", found->second.string());
  return found->second;
}

std::optional<std::string> raw_read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

bool raw_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

long long raw_sqlite_sum(const std::string& database, std::initializer_list<const char*> sqls,
                         std::optional<long long> parameter) {
  sqlite3* db = nullptr;
  long long sum = 0;
  if (sqlite3_open_v2(database.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                          SQLITE_OPEN_NOMUTEX,
                      nullptr) == SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK) {
    for (const char* sql : sqls) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        if (parameter) sqlite3_bind_int64(stmt, 1, *parameter);
        if (sqlite3_step(stmt) == SQLITE_ROW) sum += sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close(db);
  return sum;
}

}  // namespace vrel::bench
