#include "common/spool/spool.hpp"

#include <chrono>
#include <string>

#include "common/fs/fs.hpp"
#include "common/platform/file.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/base/layout_names.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

constexpr std::string_view kCreateTable = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

// Spools created before these columns existed get them when they are opened.
constexpr std::string_view kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kBodyChars = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// Identifiers become one path component under vrelery; anything else ("..", "a/b") would reach
// outside it, so it is refused before any path is built.
Status check_id(std::string_view id) {
  if (is_valid_agent_id(id)) return {};
  return make_error("invalid agent identifier \"" + std::string(id) + "\"");
}

Result<sqlite::Connection> open_spool(std::string_view id, const fs::path& vrelery) {
  if (auto valid = check_id(id); !valid) return std::unexpected(valid.error());
  const fs::path perch = vrelery / path_from_utf8(id);
  // Only a missing perch is created; anything there but a plain directory (a file, or a
  // symbolic link that could lead the spool anywhere) is not a perch.
  const FileKind kind = file_kind_no_follow(perch);
  if (kind == FileKind::Missing) {
    if (auto made = make_dirs(perch); !made) return std::unexpected(made.error());
  } else if (kind != FileKind::Directory) {
    return make_error("not a perch directory: " + path_to_text(perch));
  }
  auto db = sqlite::open_database(perch / kSpoolFile);
  if (!db) return std::unexpected(db.error());
  if (auto shared = sqlite::share_between_processes(*db); !shared) {
    return std::unexpected(shared.error());
  }
  // The schema statements run only when something is missing: on a current spool (every open
  // but the first) they would be refused no-ops, yet cost a parse and a schema lock each. A
  // failed migration never fails the open (another process may have added the column first).
  if (!db->has_table("messages")) {
    if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
  }
  if (!db->has_column("messages", "delivered")) (void)db->exec(kAddDelivered);
  if (!db->has_column("messages", "deferred")) (void)db->exec(kAddDeferred);
  return db;
}

// Runs a statement expected to give one integer row (a count or a sum).
Result<std::int64_t> single_integer(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return make_error("query returned no row");
  auto value = stmt.column_int64(0);
  if (!value) return make_error("query returned a value that is not an integer");
  return *value;
}

Result<std::int64_t> single_integer(sqlite::Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return single_integer(*stmt);
}

Result<std::int64_t> count_pending(sqlite::Connection& db, std::int64_t now) {
  auto stmt = db.prepare(kPending);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, now); !bound) return std::unexpected(bound.error());
  return single_integer(*stmt);
}

}  // namespace

Status spool_enqueue(std::string_view target, std::string_view sender, std::string_view body,
                     const fs::path& vrelery) {
  // Every path is resolved before the insert: once the message is stored, nothing may fail.
  const fs::path marker = vrelery / path_from_utf8(target) / kHasMessagesMarker;
  {
    auto db = open_spool(target, vrelery);
    if (!db) return std::unexpected(db.error());
    const std::int64_t now = unix_now();
    auto stmt = db->prepare(kInsert);
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind_text(1, sender), stmt->bind_text(2, body),
                       stmt->bind_int64(3, now), stmt->bind_int64(4, 0)}) {
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
  }
  // The INSERT has committed (autocommit), so an agent that sees the marker finds the message.
  // The marker is only a hint: failing to write it leaves the message queued all the same.
  (void)write_marker(marker);
  return {};
}

Result<std::int64_t> spool_pending_count(std::string_view id, const fs::path& vrelery) {
  auto db = open_spool(id, vrelery);
  if (!db) return std::unexpected(db.error());
  return count_pending(*db, unix_now());
}

Result<std::int64_t> spool_pending_count(std::string_view id, const fs::path& vrelery,
                                         std::int64_t now) {
  auto db = open_spool(id, vrelery);
  if (!db) return std::unexpected(db.error());
  return count_pending(*db, now);
}

Result<SpoolStats> spool_stats(std::string_view id, const fs::path& vrelery) {
  auto db = open_spool(id, vrelery);
  if (!db) return std::unexpected(db.error());
  auto messages = single_integer(*db, kCount);
  if (!messages) return std::unexpected(messages.error());
  auto chars = single_integer(*db, kBodyChars);
  if (!chars) return std::unexpected(chars.error());
  return SpoolStats{*messages, *chars};
}

std::int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  // The fixed message alone: this fatal error has no system description to add.
  if (since_epoch < system_clock::duration::zero()) throw FatalError("System clock before UNIX epoch");
  return static_cast<std::int64_t>(duration_cast<seconds>(since_epoch).count());
}

}  // namespace vrel
