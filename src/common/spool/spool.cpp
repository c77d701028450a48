#include "common/spool/spool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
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
// The pending rule of kPending, narrowed by the selection: ?2 the smallest id + 1, ?3 whether
// only one sender counts, ?4 that sender, ?5 the limit (-1: none).
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND id > ?2 AND "
    "(?3 = 0 OR from_id = ?4) ORDER BY id LIMIT ?5";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = ?1 WHERE id = ?2";
constexpr std::string_view kMarkPending = "UPDATE messages SET delivered = 0 WHERE id = ?1";
// Rows delivered before ?1, and rows that expired undelivered before ?2.
constexpr std::string_view kHousekeeping =
    "DELETE FROM messages WHERE (delivered <> 0 AND delivered < ?1) OR "
    "(delivered = 0 AND ttl_seconds > 0 AND created_at + ttl_seconds < ?2)";
constexpr std::string_view kLastId =
    "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), "
    "(SELECT MAX(id) FROM messages), 0)";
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

Result<std::vector<SpoolMessage>> select_pending(sqlite::Connection& db, std::int64_t now,
                                                const SpoolSelection& selection) {
  std::vector<SpoolMessage> messages;
  if (selection.limit && *selection.limit == 0) return messages;
  auto stmt = db.prepare(kSelectPending);
  if (!stmt) return std::unexpected(stmt.error());
  const std::int64_t limit =
      selection.limit ? static_cast<std::int64_t>(std::min<std::size_t>(
                            *selection.limit, std::numeric_limits<std::int64_t>::max()))
                      : -1;
  for (auto bound : {stmt->bind_int64(1, now), stmt->bind_int64(2, selection.after_id),
                     stmt->bind_int64(3, selection.from ? 1 : 0),
                     stmt->bind_text(4, selection.from.value_or("")), stmt->bind_int64(5, limit)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    messages.push_back(SpoolMessage{stmt->column_int64(0).value_or(0),
                                    stmt->column_text(1).value_or(""),
                                    stmt->column_text(2).value_or(""),
                                    stmt->column_int64(3).value_or(0)});
  }
}

Status run_with(sqlite::Connection& db, std::string_view sql, std::int64_t first,
                std::int64_t second) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (auto bound : {stmt->bind_int64(1, first), stmt->bind_int64(2, second)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = stmt->step(); !done) return std::unexpected(done.error());
  return {};
}

// One write transaction, begun with BEGIN IMMEDIATE so that the write lock is taken before the
// first read: two readers cannot both read the same pending rows. Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite::Connection& db) : db_(db) {}
  ~WriteTransaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  Status begin() {
    auto begun = db_.exec("BEGIN IMMEDIATE");
    open_ = begun.has_value();
    return begun;
  }
  Status commit() {
    auto committed = db_.exec("COMMIT");
    if (committed) open_ = false;
    return committed;
  }

 private:
  sqlite::Connection& db_;
  bool open_ = false;
};

// Marks the messages delivered at `now` and does the housekeeping; gives how many pending
// messages remain.
Result<std::int64_t> mark_and_tidy(sqlite::Connection& db, const std::vector<SpoolMessage>& taken,
                                   std::int64_t now) {
  for (const auto& message : taken) {
    if (auto marked = run_with(db, kMarkDelivered, now, message.id); !marked) {
      return std::unexpected(marked.error());
    }
  }
  if (auto tidied = run_with(db, kHousekeeping, now - kDeliveredKeepSeconds, now); !tidied) {
    return std::unexpected(tidied.error());
  }
  return count_pending(db, now);
}

}  // namespace

Result<std::vector<SpoolMessage>> spool_take(std::string_view id, const fs::path& vrelery,
                                             const SpoolSelection& selection) {
  if (auto valid = check_id(id); !valid) return std::unexpected(valid.error());
  const fs::path marker = vrelery / path_from_utf8(id) / kHasMessagesMarker;
  // The marker goes first, before the read. A sender writes it after its INSERT has committed,
  // so every message is covered: one that committed before our transaction is read below (or
  // still pending afterwards, and the marker is written again); one that commits later cannot
  // commit until our transaction ends (BEGIN IMMEDIATE holds the write lock), and its sender
  // then writes the marker after our removal. So no wake-up is lost, and a reader that finds no
  // marker can sleep. Removing it after the read instead could erase a newer sender's marker.
  (void)remove_file(marker);

  auto db = open_spool(id, vrelery);
  if (!db) return std::unexpected(db.error());
  WriteTransaction transaction(*db);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
  const std::int64_t now = unix_now();
  auto taken = select_pending(*db, now, selection);
  if (!taken) return std::unexpected(taken.error());
  auto remaining = mark_and_tidy(*db, *taken, now);
  if (!remaining) return std::unexpected(remaining.error());
  if (auto committed = transaction.commit(); !committed) return std::unexpected(committed.error());
  // Messages left pending (beyond the limit, from other senders, or from a sender that died
  // between its commit and its marker) keep the agent's marker.
  if (*remaining > 0) (void)write_marker(marker);
  return std::move(*taken);
}

Status spool_give_back(std::string_view id, const fs::path& vrelery,
                       std::span<const std::int64_t> message_ids) {
  if (auto valid = check_id(id); !valid) return std::unexpected(valid.error());
  const fs::path marker = vrelery / path_from_utf8(id) / kHasMessagesMarker;
  {
    auto db = open_spool(id, vrelery);
    if (!db) return std::unexpected(db.error());
    WriteTransaction transaction(*db);
    if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
    for (const std::int64_t message_id : message_ids) {
      auto stmt = db->prepare(kMarkPending);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind_int64(1, message_id); !bound) return bound;
      if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    }
    if (auto committed = transaction.commit(); !committed) return committed;
  }
  // After the commit, as a sender does: a reader woken by the marker finds the messages.
  (void)write_marker(marker);
  return {};
}

Result<std::vector<SpoolMessage>> spool_peek(std::string_view id, const fs::path& vrelery,
                                             const SpoolSelection& selection) {
  auto db = open_spool(id, vrelery);
  if (!db) return std::unexpected(db.error());
  return select_pending(*db, unix_now(), selection);
}

Result<std::int64_t> spool_last_id(std::string_view id, const fs::path& vrelery) {
  auto db = open_spool(id, vrelery);
  if (!db) return std::unexpected(db.error());
  return single_integer(*db, kLastId);
}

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
