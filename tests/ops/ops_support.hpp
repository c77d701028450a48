// What the operation tests arrange on disk and in processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/child.hpp"

namespace vrel::test {

namespace fs = std::filesystem;

// A helper child that sleeps until the test ends it; ended and reaped on destruction.
class SleepingChild {
 public:
  SleepingChild();
  ~SleepingChild();
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  std::uint32_t pid() const { return child_.id(); }
  // Waits for the child to end and tells whether it was killed (not a normal exit 0).
  bool ended_by_kill();

 private:
  Child child_;
};

// The identifier of a child that has exited and been reaped: no live process has it.
std::uint32_t dead_pid();

// An info.json text. `pid` and `parent_pid` are JSON values as text ("123", "\"4242\"").
std::string info_text(std::string_view state, std::string_view pid,
                      std::optional<std::string_view> parent_pid = std::nullopt);

// Makes <vrelery>/<id>, with info.json when given and a ready marker when asked.
fs::path make_perch(const fs::path& vrelery, const std::string& id,
                    const std::optional<std::string>& info, bool ready);

// Creates the registry with its table and one row.
void register_agent(const fs::path& vrelery, const std::string& id, const std::string& address,
                    std::int64_t pid);

// Row count of a query's first column, via SQL on a database file.
std::int64_t count_rows(const fs::path& database, const std::string& sql);

}  // namespace vrel::test
