#include "common/spool/spool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/file.hpp"
#include "common/platform/file_identity.hpp"
#include "common/spool/spool_schema.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/text/quote.hpp"
#include "common/text/utf8.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// A direct delivery, stored by its receiver (?4 'received KEY') or by a sender that got no
// confirmation (?4 'abandoned KEY'); ?5 the delivery time and ?6 the claim of a receiver that
// passes the message on itself (else 0 and NULL: pending).
constexpr std::string_view kInsertHandover =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, handover, delivered, "
    "claim) VALUES (?1, ?2, ?3, 0, 0, ?4, COALESCE(?5, 0), ?6)";
constexpr std::string_view kFindHandover =
    "SELECT id FROM messages WHERE handover = ?1 AND from_id = ?2 AND body = ?3 AND "
    "created_at >= ?4 LIMIT 1";
constexpr std::string_view kForgetHandover = "UPDATE messages SET handover = NULL WHERE id = ?1";
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Waiting messages whose time to live ran out before ?1. The partial index holds only waiting
// messages with a time to live (usually none), but without statistics SQLite prefers the index
// of every waiting message, so it is named; a spool that lacks it (another program dropped it)
// falls back to the plain form.
constexpr std::string_view kCountExpired =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_expiring WHERE delivered = 0 AND "
    "ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kCountExpiredPlain =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND ttl_seconds > 0 AND "
    "created_at + ttl_seconds < ?1";
constexpr std::string_view kAnyPending =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1))";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kBodyChars = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";
// The pending rule, narrowed by the selection: ?2 the smallest id + 1, ?3 whether only one
// sender counts, ?4 that sender, ?5 the limit (-1: none).
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND id > ?2 AND "
    "(?3 = 0 OR from_id = ?4) ORDER BY id LIMIT ?5";
constexpr std::string_view kMarkDelivered =
    "UPDATE messages SET delivered = ?1, claim = ?3 WHERE id = ?2";
constexpr std::string_view kAcknowledge =
    "UPDATE messages SET delivered = ?1, claim = NULL WHERE id = ?2 AND delivered = 0";
constexpr std::string_view kMarkPending =
    "UPDATE messages SET delivered = 0, claim = NULL WHERE id = ?1";
constexpr std::string_view kConfirmClaim = "UPDATE messages SET claim = NULL WHERE claim = ?1";
constexpr std::string_view kConfirmEveryClaim =
    "UPDATE messages SET claim = NULL WHERE claim IS NOT NULL";
constexpr std::string_view kGiveBackClaim =
    "UPDATE messages SET delivered = 0, claim = NULL WHERE claim = ?1";
constexpr std::string_view kConfirmRow = "UPDATE messages SET claim = NULL WHERE id = ?1";
constexpr std::string_view kClaims =
    "SELECT DISTINCT claim FROM messages WHERE claim IS NOT NULL";
constexpr std::string_view kGiveBackEveryClaim =
    "UPDATE messages SET delivered = 0, claim = NULL WHERE claim IS NOT NULL";
// Rows delivered before ?1 (any value other than 0 means delivered; this tool writes the time),
// and rows that expired undelivered before ?2. Split so that each follows an index instead of
// passing every pending row.
constexpr std::string_view kDropDelivered =
    "DELETE FROM messages WHERE delivered > 0 AND delivered < ?1";
constexpr std::string_view kDropOddlyDelivered = "DELETE FROM messages WHERE delivered < 0";
constexpr std::string_view kDropExpired =
    "DELETE FROM messages INDEXED BY messages_expiring WHERE delivered = 0 AND ttl_seconds > 0 "
    "AND created_at + ttl_seconds < ?1";
constexpr std::string_view kDropExpiredPlain =
    "DELETE FROM messages WHERE delivered = 0 AND ttl_seconds > 0 AND "
    "created_at + ttl_seconds < ?1";
constexpr std::string_view kLastId =
    "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), "
    "(SELECT MAX(id) FROM messages), 0)";

constexpr std::string_view kReceivedPrefix = "received ";
constexpr std::string_view kAbandonedPrefix = "abandoned ";

// Identifiers become one path component under vrelery; anything else ("..", "a/b") would reach
// outside it, so it is refused before any path is built.
Status check_id(std::string_view id) {
  if (is_valid_agent_id(id)) return {};
  return make_error("invalid agent identifier " + quote_for_message(id));
}

std::string as_text(std::optional<std::string> value) {
  if (!value) return {};
  if (!is_valid_utf8(*value)) return decode_utf8_lossy(*value);
  return std::move(*value);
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

std::nullopt_t null_value() { return std::nullopt; }

}  // namespace

Spool::Spool(std::string id, std::filesystem::path perch, std::unique_ptr<sqlite::Connection> db)
    : id_(std::move(id)), perch_(std::move(perch)), db_(std::move(db)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
// The statements go before the connection (declared after it, they would be destroyed first
// anyway; close_v2 would cope either way).
Spool::~Spool() { statements_.clear(); }

Result<Spool> Spool::open(std::string_view id, const fs::path& vrelery, PerchCreation creation) {
  if (auto valid = check_id(id); !valid) return std::unexpected(valid.error());
  fs::path perch = vrelery / path_from_utf8(id);
  // Anything there but a plain directory (a file, or a symbolic link that could lead the spool
  // anywhere) is not a perch. Only a sender brings a missing perch into being: a reader whose
  // agent was stopped meanwhile must not.
  const FileKind kind = file_kind_no_follow(perch);
  if (kind == FileKind::Missing) {
    if (creation == PerchCreation::Never) {
      return make_error("no perch for " + escape_for_message(id) + ": run vrel join");
    }
    if (auto made = make_dirs(perch); !made) return std::unexpected(made.error());
  } else if (kind != FileKind::Directory) {
    return make_error("not a perch directory: " + path_to_text(perch));
  }
  const fs::path file = perch / kSpoolFile;
  auto db = sqlite::open_database(file);
  if (!db) return std::unexpected(db.error());
  if (auto shared = sqlite::share_between_processes(*db); !shared) {
    return std::unexpected(shared.error());
  }
  if (auto prepared = prepare_spool_schema(*db); !prepared) return std::unexpected(prepared.error());
  Spool spool(std::string(id), std::move(perch),
              std::make_unique<sqlite::Connection>(std::move(*db)));
  if (const auto identity = file_identity(file)) {
    spool.opened_file_ = FileIdentity{identity->device, identity->file};
  }
  return spool;
}

bool Spool::still_current() const {
  const auto now = file_identity(perch_ / kSpoolFile);
  return opened_file_ && now && now->device == opened_file_->device &&
         now->file == opened_file_->file;
}

Spool::StatementUse::~StatementUse() {
  if (stmt_ != nullptr) stmt_->reset();
}

Result<Spool::StatementUse> Spool::statement(std::string_view sql,
                                             std::initializer_list<SqlValue> values,
                                             std::string_view fallback) {
  sqlite::Statement* stmt = nullptr;
  if (auto found = statements_.find(sql); found != statements_.end()) {
    stmt = found->second.get();
  } else {
    auto prepared = db_->prepare(sql);
    if (!prepared && !fallback.empty()) {
      prepared = db_->prepare(fallback);  // kept under `sql`: the choice is made once
    }
    if (!prepared) return std::unexpected(prepared.error());
    auto owned = std::make_unique<sqlite::Statement>(std::move(*prepared));
    stmt = owned.get();
    statements_.emplace(std::string(sql), std::move(owned));
  }
  int index = 1;
  for (const SqlValue& value : values) {
    Status bound;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      bound = stmt->bind_int64(index, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      bound = stmt->bind_text(index, *text);
    }  // NULL: reset() left the parameter unbound
    if (!bound) {
      stmt->reset();
      return std::unexpected(bound.error());
    }
    ++index;
  }
  return StatementUse(stmt);
}

Status Spool::run(std::string_view sql, std::initializer_list<SqlValue> values,
                  std::string_view fallback) {
  auto stmt = statement(sql, values, fallback);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto done = (*stmt)->step(); !done) return std::unexpected(done.error());
  return {};
}

Result<std::int64_t> Spool::integer(std::string_view sql, std::initializer_list<SqlValue> values,
                                    std::string_view fallback) {
  auto stmt = statement(sql, values, fallback);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return make_error("query returned no row");
  auto value = (*stmt)->column_int64(0);
  if (!value) return make_error("query returned a value that is not an integer");
  return *value;
}

void Spool::write_marker() const {
  // Only a hint: the message is stored whether or not the marker can be written.
  (void)vrel::write_marker(perch_ / kHasMessagesMarker);
}

Result<std::vector<SpoolMessage>> Spool::select_pending(std::int64_t now,
                                                        const SpoolSelection& selection) {
  std::vector<SpoolMessage> messages;
  if (selection.limit && *selection.limit == 0) return messages;
  const std::int64_t limit =
      selection.limit ? static_cast<std::int64_t>(std::min<std::size_t>(
                            *selection.limit, std::numeric_limits<std::int64_t>::max()))
                      : -1;
  const std::string_view from = selection.from ? std::string_view(*selection.from) : "";
  auto stmt = statement(kSelectPending, {now, selection.after_id,
                                         std::int64_t{selection.from ? 1 : 0}, from, limit});
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    messages.push_back(SpoolMessage{(*stmt)->column_int64(0).value_or(0),
                                    as_text((*stmt)->column_text(1)),
                                    as_text((*stmt)->column_text(2)),
                                    (*stmt)->column_int64(3).value_or(0)});
  }
}

Result<std::int64_t> Spool::enqueue(std::string_view sender, std::string_view body) {
  if (auto stored = run(kInsert, {sender, body, unix_now(), std::int64_t{0}}); !stored) {
    return std::unexpected(stored.error());
  }
  const std::int64_t row = db_->last_insert_rowid();
  // The INSERT has committed (autocommit), so an agent that sees the marker finds the message.
  write_marker();
  return row;
}

Result<std::vector<SpoolMessage>> Spool::take(const SpoolSelection& selection,
                                              std::optional<std::string_view> claim) {
  // The marker goes first, before the read. A sender writes it after its INSERT has committed,
  // so every message is covered: one that committed before our transaction is read below (or
  // still pending afterwards, and the marker is written again); one that commits later cannot
  // commit until our transaction ends (BEGIN IMMEDIATE holds the write lock), and its sender
  // then writes the marker after our removal. So no wake-up is lost, and a reader that finds no
  // marker can sleep. Removing it after the read instead could erase a newer sender's marker.
  (void)remove_file(perch_ / kHasMessagesMarker);

  WriteTransaction transaction(*db_);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
  const std::int64_t now = unix_now();
  auto taken = select_pending(now, selection);
  if (!taken) return std::unexpected(taken.error());
  const SqlValue claimed = claim ? SqlValue(*claim) : SqlValue(null_value());
  for (const auto& message : *taken) {
    if (auto marked = run(kMarkDelivered, {now, message.id, claimed}); !marked) {
      return std::unexpected(marked.error());
    }
  }
  for (auto tidied : {run(kDropDelivered, {now - kDeliveredKeepSeconds}),
                      run(kDropOddlyDelivered, {}), run(kDropExpired, {now}, kDropExpiredPlain)}) {
    if (!tidied) return std::unexpected(tidied.error());
  }
  auto remaining = integer(kAnyPending, {now});
  if (!remaining) return std::unexpected(remaining.error());
  if (auto committed = transaction.commit(); !committed) return std::unexpected(committed.error());
  // Messages left pending (beyond the limit, from other senders, or from a sender that died
  // between its commit and its marker) keep the agent's marker.
  if (*remaining != 0) write_marker();
  return std::move(*taken);
}

Result<std::vector<SpoolMessage>> Spool::peek(const SpoolSelection& selection) {
  return select_pending(unix_now(), selection);
}

Result<bool> Spool::has_pending(const SpoolSelection& selection) {
  SpoolSelection one = selection;
  one.limit = 1;
  auto found = select_pending(unix_now(), one);
  if (!found) return std::unexpected(found.error());
  return !found->empty();
}

Status Spool::give_back(std::span<const std::int64_t> message_ids) {
  {
    WriteTransaction transaction(*db_);
    if (auto begun = transaction.begin(); !begun) return begun;
    for (const std::int64_t message_id : message_ids) {
      if (auto done = run(kMarkPending, {message_id}); !done) return done;
    }
    if (auto committed = transaction.commit(); !committed) return committed;
  }
  // After the commit, as a sender does: a reader woken by the marker finds the messages.
  write_marker();
  return {};
}

Result<std::vector<std::int64_t>> Spool::acknowledge(std::span<const std::int64_t> message_ids) {
  (void)remove_file(perch_ / kHasMessagesMarker);  // first, for the reason take gives
  std::vector<std::int64_t> marked;
  WriteTransaction transaction(*db_);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
  const std::int64_t now = unix_now();
  for (const std::int64_t message_id : message_ids) {
    if (auto done = run(kAcknowledge, {now, message_id}); !done) {
      return std::unexpected(done.error());
    }
    if (db_->changes() > 0) marked.push_back(message_id);
  }
  auto remaining = integer(kAnyPending, {now});
  if (!remaining) return std::unexpected(remaining.error());
  if (auto committed = transaction.commit(); !committed) return std::unexpected(committed.error());
  if (*remaining != 0) write_marker();
  return marked;
}

Result<std::int64_t> Spool::settle_claims(std::optional<std::string_view> claim,
                                          ClaimSettlement settlement) {
  const bool give_back = settlement == ClaimSettlement::GiveBack;
  std::string_view sql;
  if (claim) sql = give_back ? kGiveBackClaim : kConfirmClaim;
  else sql = give_back ? kGiveBackEveryClaim : kConfirmEveryClaim;
  Status done = claim ? run(sql, {*claim}) : run(sql, {});
  if (!done) return std::unexpected(done.error());
  const std::int64_t settled = db_->changes();
  if (give_back && settled > 0) write_marker();
  return settled;
}

Status Spool::confirm(std::span<const std::int64_t> message_ids) {
  WriteTransaction transaction(*db_);
  if (auto begun = transaction.begin(); !begun) return begun;
  for (const std::int64_t message_id : message_ids) {
    if (auto done = run(kConfirmRow, {message_id}); !done) return done;
  }
  return transaction.commit();
}

Result<std::vector<std::string>> Spool::claims() {
  auto stmt = statement(kClaims, {});
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> labels;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return labels;
    if (auto label = (*stmt)->column_text(0)) labels.push_back(std::move(*label));
  }
}

Result<std::int64_t> Spool::pending_count(std::int64_t now) {
  // The totals count the waiting rows; those whose time to live ran out are taken off.
  std::optional<std::int64_t> waiting;
  {
    auto totals = statement(kSelectTotals, {});
    if (!totals) return std::unexpected(totals.error());
    auto row = (*totals)->step();
    if (!row) return std::unexpected(row.error());
    if (*row) waiting = (*totals)->column_int64(2);
  }
  // No totals row (another program emptied the table): count the rows themselves.
  if (!waiting) return integer(kCountPending, {now});
  auto expired = integer(kCountExpired, {now}, kCountExpiredPlain);
  if (!expired) return std::unexpected(expired.error());
  return *waiting - *expired;
}

Result<std::int64_t> Spool::pending_count() { return pending_count(unix_now()); }

Result<SpoolStats> Spool::stats() {
  {
    auto totals = statement(kSelectTotals, {});
    if (!totals) return std::unexpected(totals.error());
    auto row = (*totals)->step();
    if (!row) return std::unexpected(row.error());
    const auto rows = *row ? (*totals)->column_int64(0) : std::nullopt;
    const auto chars = *row ? (*totals)->column_int64(1) : std::nullopt;
    if (rows && chars) return SpoolStats{*rows, *chars};
  }
  auto messages = integer(kCount, {});
  if (!messages) return std::unexpected(messages.error());
  auto chars = integer(kBodyChars, {});
  if (!chars) return std::unexpected(chars.error());
  return SpoolStats{*messages, *chars};
}

Result<std::int64_t> Spool::last_id() { return integer(kLastId, {}); }

Result<std::optional<std::int64_t>> Spool::find_handover(std::string_view prefix,
                                                         std::string_view connection_key,
                                                         std::string_view sender,
                                                         std::string_view body,
                                                         std::int64_t since) {
  const std::string key = std::string(prefix) + std::string(connection_key);
  auto find = statement(kFindHandover, {std::string_view(key), sender, body, since});
  if (!find) return std::unexpected(find.error());
  auto row = (*find)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return (*find)->column_int64(0);
}

Result<std::vector<Spool::ReceivedResult>> Spool::store_received(
    std::span<const Received> messages, std::optional<std::string_view> claim) {
  std::vector<ReceivedResult> results;
  results.reserve(messages.size());
  {
    WriteTransaction transaction(*db_);
    if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
    const std::int64_t now = unix_now();
    const SqlValue delivered = claim ? SqlValue(now) : SqlValue(null_value());
    const SqlValue claimed = claim ? SqlValue(*claim) : SqlValue(null_value());
    for (const Received& message : messages) {
      // A sender that gave up on this very connection has stored the message itself.
      auto abandoned = find_handover(kAbandonedPrefix, message.connection_key, message.sender,
                                     message.body, 0);
      if (!abandoned) return std::unexpected(abandoned.error());
      if (*abandoned) {
        // Its key goes, so that it cannot stand for a later message on a reused connection.
        if (auto done = run(kForgetHandover, {**abandoned}); !done) {
          return std::unexpected(done.error());
        }
        results.push_back({ReceivedStore::Abandoned, 0});
        continue;
      }
      const std::string key = std::string(kReceivedPrefix) + std::string(message.connection_key);
      if (auto done = run(kInsertHandover, {message.sender, message.body, now,
                                            std::string_view(key), delivered, claimed});
          !done) {
        return std::unexpected(done.error());
      }
      results.push_back({ReceivedStore::Stored, db_->last_insert_rowid()});
    }
    if (auto committed = transaction.commit(); !committed) {
      return std::unexpected(committed.error());
    }
  }
  return results;
}

Result<UnconfirmedStore> Spool::store_unconfirmed(std::string_view sender, std::string_view body,
                                                  std::string_view connection_key,
                                                  std::int64_t connected_at) {
  {
    WriteTransaction transaction(*db_);
    if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
    // Only a row stored since this connection was opened can be this message: an older one with
    // the same key came over an earlier connection between the same two ports.
    auto received = find_handover(kReceivedPrefix, connection_key, sender, body, connected_at);
    if (!received) return std::unexpected(received.error());
    if (*received) {
      if (auto committed = transaction.commit(); !committed) {
        return std::unexpected(committed.error());
      }
      return UnconfirmedStore::ReceiverHadIt;
    }
    const std::string key = std::string(kAbandonedPrefix) + std::string(connection_key);
    if (auto done = run(kInsertHandover, {sender, body, unix_now(), std::string_view(key),
                                          null_value(), null_value()});
        !done) {
      return std::unexpected(done.error());
    }
    if (auto committed = transaction.commit(); !committed) {
      return std::unexpected(committed.error());
    }
  }
  write_marker();
  return UnconfirmedStore::StoredNow;
}

SpoolConnections::SpoolConnections(fs::path vrelery) : vrelery_(std::move(vrelery)) {}

Result<Spool*> SpoolConnections::get(std::string_view id, PerchCreation creation) {
  if (auto found = open_.find(id); found != open_.end()) {
    if (found->second.still_current()) return &found->second;
    open_.erase(found);
  }
  auto opened = Spool::open(id, vrelery_, creation);
  if (!opened) return std::unexpected(opened.error());
  auto [placed, inserted] = open_.emplace(std::string(id), std::move(*opened));
  (void)inserted;
  return &placed->second;
}

void SpoolConnections::forget(std::string_view id) {
  if (auto found = open_.find(id); found != open_.end()) open_.erase(found);
}

// The one-shot forms.

Status spool_enqueue(std::string_view target, std::string_view sender, std::string_view body,
                     const fs::path& vrelery) {
  auto spool = Spool::open(target, vrelery, PerchCreation::IfMissing);
  if (!spool) return std::unexpected(spool.error());
  auto stored = spool->enqueue(sender, body);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

Result<std::int64_t> spool_pending_count(std::string_view id, const fs::path& vrelery) {
  return spool_pending_count(id, vrelery, unix_now());
}

Result<std::int64_t> spool_pending_count(std::string_view id, const fs::path& vrelery,
                                         std::int64_t now) {
  auto spool = Spool::open(id, vrelery, PerchCreation::IfMissing);
  if (!spool) return std::unexpected(spool.error());
  return spool->pending_count(now);
}

Result<SpoolStats> spool_stats(std::string_view id, const fs::path& vrelery) {
  auto spool = Spool::open(id, vrelery, PerchCreation::IfMissing);
  if (!spool) return std::unexpected(spool.error());
  return spool->stats();
}

Result<std::vector<SpoolMessage>> spool_take(std::string_view id, const fs::path& vrelery,
                                             const SpoolSelection& selection,
                                             std::optional<std::string_view> claim) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return spool->take(selection, claim);
}

Status spool_give_back(std::string_view id, const fs::path& vrelery,
                       std::span<const std::int64_t> message_ids) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return spool->give_back(message_ids);
}

Result<std::vector<SpoolMessage>> spool_peek(std::string_view id, const fs::path& vrelery,
                                             const SpoolSelection& selection) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return spool->peek(selection);
}

Result<std::vector<std::int64_t>> spool_acknowledge(std::string_view id, const fs::path& vrelery,
                                                    std::span<const std::int64_t> message_ids) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return spool->acknowledge(message_ids);
}

Result<std::int64_t> spool_settle_claims(std::string_view id, const fs::path& vrelery,
                                         std::optional<std::string_view> claim,
                                         ClaimSettlement settlement) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return spool->settle_claims(claim, settlement);
}

Result<std::int64_t> spool_last_id(std::string_view id, const fs::path& vrelery) {
  auto spool = Spool::open(id, vrelery, PerchCreation::Never);
  if (!spool) return std::unexpected(spool.error());
  return spool->last_id();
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
