#include "support/perches.hpp"

#include <gtest/gtest.h>

#include "common/registry/registry.hpp"
#include "common/sqlite/sqlite.hpp"
#include "support/temp_home.hpp"

namespace vrel::test {

std::string info_text(std::string_view state, std::string_view pid,
                      std::optional<std::string_view> parent_pid) {
  std::string text = R"({"vrel_id":"x","started":"2026-01-01T00:00:00Z","mode":"m","pid":)";
  text += pid;
  text += R"(,"session_id":"s","state":")";
  text += state;
  text += '"';
  if (parent_pid) {
    text += R"(,"parent_pid":)";
    text += *parent_pid;
  }
  text += '}';
  return text;
}

fs::path make_perch(const fs::path& vrelery, const std::string& id,
                    const std::optional<std::string>& info, bool ready) {
  const fs::path perch = vrelery / id;
  fs::create_directories(perch);
  if (info) write_text(perch / "info.json", *info);
  if (ready) write_text(perch / "ready", "");
  return perch;
}

void register_agent(const fs::path& vrelery, const std::string& id, const std::string& address,
                    std::int64_t pid) {
  fs::create_directories(vrelery);
  auto db = sqlite::open_database(vrelery / ".registry");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec(kRegistrySchema));
  auto insert = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_text(1, id));
  ASSERT_TRUE(insert->bind_text(2, address));
  ASSERT_TRUE(insert->bind_int64(3, pid));
  ASSERT_TRUE(insert->step());
}

std::int64_t count_rows(const fs::path& database, const std::string& sql) {
  // Read-only with a busy timeout: a writer that holds the lock for a moment (a checkpoint at
  // another connection's close) is waited for instead of counting as a failed read.
  auto db = sqlite::open_database_read_only(database);
  if (!db) return -1;
  auto query = db->prepare(sql);
  if (!query) return -1;
  auto row = query->step();
  if (!row || !*row) return -1;
  return query->column_int64(0).value_or(-1);
}

}  // namespace vrel::test
