// Perches, info files and registry rows as the operation tests arrange them on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>


namespace vrel::test {

namespace fs = std::filesystem;

// An info.json text. `pid` and `parent_pid` are JSON values as text ("123", "\"4242\"").
std::string info_text(std::string_view state, std::string_view pid,
                      std::optional<std::string_view> parent_pid = std::nullopt);

// Makes <vrelery>/<id>, with info.json when given and a ready marker when asked.
fs::path make_perch(const fs::path& vrelery, const std::string& id,
                    const std::optional<std::string>& info, bool ready);

// Creates the registry with its table and one row.
void register_agent(const fs::path& vrelery, const std::string& id, const std::string& address,
                    std::int64_t pid);

// Row count of a query's first column, via SQL on a database file opened for reading (-1 when
// it cannot be read).
std::int64_t count_rows(const fs::path& database, const std::string& sql);

}  // namespace vrel::test
