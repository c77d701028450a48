// Direct SQL on a database file, for arranging and inspecting what the stores keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/sqlite/sqlite.hpp"

namespace vrel::test {

inline void exec_sql(const std::filesystem::path& file, std::string_view sql) {
  auto db = sqlite::open_database(file);
  ASSERT_TRUE(db) << db.error().message;
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Column 0 of the first row as text; no value when there is no row or the query fails.
inline std::optional<std::string> query_text(const std::filesystem::path& file,
                                             std::string_view sql) {
  auto db = sqlite::open_database(file);
  if (!db) return std::nullopt;
  auto stmt = db->prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

inline std::int64_t query_int(const std::filesystem::path& file, std::string_view sql) {
  auto text = query_text(file, sql);
  EXPECT_TRUE(text) << sql;
  return text ? std::stoll(*text) : -1;
}

}  // namespace vrel::test
