// Homes full of perches for the benchmarks, and the raw reads the floors are made of.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace vrel::bench {

namespace fs = std::filesystem;

// A home directory holding `count` perches, made once per count and removed at exit; ZUT_HOME
// is pointed at it. Even-numbered perches are online (ready marker, this process's pid), odd
// ones offline (info file only); all are in state listener and have a spool, so that every one
// is listed and every one's spool is read.
const fs::path& perch_home(int count);

// The whole content of a file, or nothing: open, read, close.
std::optional<std::string> raw_read_file(const std::string& path);

// Whether the path exists: one stat().
bool raw_exists(const std::string& path);

// Opens a database as the stores do (read-write, create, no mutex; 5000 ms busy timeout; WAL),
// runs each statement to its first row, closes it, and gives the sum of the first columns.
// Each statement has at most one parameter, bound to `parameter` when given.
long long raw_sqlite_sum(const std::string& database, std::initializer_list<const char*> sqls,
                         std::optional<long long> parameter = std::nullopt);

}  // namespace vrel::bench
