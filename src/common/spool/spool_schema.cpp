#include "common/spool/spool_schema.hpp"

#include <utility>

#include "common/sqlite/sqlite.hpp"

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

// What this tool adds. Every statement is safe to run again, so two processes migrating the same
// spool one after the other end with the same schema, and the totals are counted afresh from the
// rows inside the same transaction.
constexpr std::string_view kAddClaim = "ALTER TABLE messages ADD COLUMN claim TEXT";
constexpr std::string_view kAddHandover = "ALTER TABLE messages ADD COLUMN handover TEXT";
constexpr std::string_view kAdditions[] = {
    // Pending messages in queue order, and delivered ones by their delivery time.
    "CREATE INDEX IF NOT EXISTS messages_by_delivery ON messages(delivered, id)",
    "CREATE INDEX IF NOT EXISTS messages_by_claim ON messages(claim) WHERE claim IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS messages_by_handover ON messages(handover) "
    "WHERE handover IS NOT NULL",
    // Messages with a time to live that wait: usually none, so expiry costs nothing to check.
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) "
    "WHERE delivered = 0 AND ttl_seconds > 0",
    "CREATE TABLE IF NOT EXISTS message_totals (row_count INTEGER NOT NULL, "
    "body_chars INTEGER NOT NULL, waiting INTEGER NOT NULL)",
    "DELETE FROM message_totals",
    "INSERT INTO message_totals SELECT COUNT(*), COALESCE(SUM(LENGTH(body)), 0), "
    "COALESCE(SUM(delivered = 0), 0) FROM messages",
    // Triggers live in the database, so they count the rows of every writer, this tool or not.
    "CREATE TRIGGER IF NOT EXISTS message_totals_insert AFTER INSERT ON messages BEGIN "
    "UPDATE message_totals SET row_count = row_count + 1, "
    "body_chars = body_chars + LENGTH(NEW.body), waiting = waiting + (NEW.delivered = 0); END",
    "CREATE TRIGGER IF NOT EXISTS message_totals_delete AFTER DELETE ON messages BEGIN "
    "UPDATE message_totals SET row_count = row_count - 1, "
    "body_chars = body_chars - LENGTH(OLD.body), waiting = waiting - (OLD.delivered = 0); END",
    "CREATE TRIGGER IF NOT EXISTS message_totals_update AFTER UPDATE OF body, delivered "
    "ON messages BEGIN UPDATE message_totals SET "
    "body_chars = body_chars - LENGTH(OLD.body) + LENGTH(NEW.body), "
    "waiting = waiting - (OLD.delivered = 0) + (NEW.delivered = 0); END",
};

bool up_to_date(const sqlite::Connection& db) {
  return db.has_table("message_totals") && db.has_column("messages", "claim") &&
         db.has_column("messages", "handover");
}

Status add_what_is_missing(sqlite::Connection& db) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  const auto run_all = [&]() -> Status {
    // Another process may have added a column since our schema was read: its ALTER then fails,
    // and the schema SQLite has reloaded meanwhile shows the column.
    for (const auto& [column, sql] : {std::pair{"claim", kAddClaim}, {"handover", kAddHandover}}) {
      if (db.has_column("messages", column)) continue;
      if (auto added = db.exec(sql); !added && !db.has_column("messages", column)) return added;
    }
    for (const std::string_view sql : kAdditions) {
      if (auto done = db.exec(sql); !done) return done;
    }
    return db.exec("COMMIT");
  };
  auto done = run_all();
  if (!done) (void)db.exec("ROLLBACK");
  return done;
}

}  // namespace

Status prepare_spool_schema(sqlite::Connection& db) {
  if (up_to_date(db)) return {};
  if (!db.has_table("messages")) {
    if (auto created = db.exec(kCreateTable); !created) return created;
  }
  if (!db.has_column("messages", "delivered")) (void)db.exec(kAddDelivered);
  if (!db.has_column("messages", "deferred")) (void)db.exec(kAddDeferred);
  return add_what_is_missing(db);
}

}  // namespace vrel
