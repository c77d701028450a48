// The spool: one SQLite database "spool.db" per perch holding the messages that were not handed
// over directly (and the direct ones a listener stored), and the ".has-messages" marker that
// tells the agent it has mail.
//
// A pending message is a row with `delivered` = 0 (and not expired); taking it writes the time of
// delivery there. Besides the columns every writer knows, the spool keeps:
// - `claim`: who took a message that still waits for confirmation that it reached its reader
//   (a session hook that showed it to a model, a listener printing it). A claimed message is
//   delivered as far as every other reader is concerned; settling the claim either confirms it
//   (the claim goes) or gives it back (pending again).
// - `handover`: the key of the TCP connection a direct delivery came over, which lets a sender
//   that got no confirmation and its receiver agree on who stored the message (see
//   store_received and store_unconfirmed), so the message is stored exactly once.
// Running totals kept by triggers make counts independent of the spool's size, and indexes keep
// every read and take proportional to what it returns.
//
// `Spool` is one open connection kept for many operations (a listener, an MCP server, a waiter);
// the free functions below open their own connection and close it before returning. Opening a
// spool migrates an older one in place, once, without losing a row. Errors are the SQLite or
// file-system error, passed up unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vrel/error.hpp"

namespace vrel {

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

struct SpoolStats {
  std::int64_t messages;    // every row
  std::int64_t body_chars;  // summed LENGTH(body): characters, not bytes
};

// One queued message as a reader takes it. Text that is not valid UTF-8 (another program may
// write the spool) is given with each invalid sequence replaced by U+FFFD.
struct SpoolMessage {
  std::int64_t id;          // the row id: increasing in the order messages were queued
  std::string from;         // the sender's identifier
  std::string body;
  std::int64_t created_at;  // seconds since 1970
};

// Which pending messages a read takes, oldest first.
struct SpoolSelection {
  std::optional<std::size_t> limit;  // at most this many; none: every one
  std::optional<std::string> from;   // only those from this sender
  std::int64_t after_id = 0;         // only those with a larger row id (see spool_last_id)
};

// Whether opening a spool may create the agent's perch directory. Only a sender does: a reader
// whose perch was removed (the agent was stopped) must not bring it back.
enum class PerchCreation { IfMissing, Never };

// What became of a claim when it was settled.
enum class ClaimSettlement {
  Confirm,   // the reader has them: the claim goes, the messages stay delivered
  GiveBack,  // the reader never had them: pending again
};

// How a receiver's store of one message ended.
enum class ReceivedStore {
  Stored,     // stored now: confirm it to the sender
  Abandoned,  // its sender gave up on the connection and stored the message itself: drop it
};

// How a sender that got no confirmation on a connection settled its message.
enum class UnconfirmedStore {
  ReceiverHadIt,  // the receiver had stored it after all
  StoredNow,      // the sender stored it (the receiver will drop its copy, should it come)
};

// How long a delivered message is kept before a take drops it.
inline constexpr std::int64_t kDeliveredKeepSeconds = 7 * 24 * 60 * 60;

// One agent's spool, open for as long as the object lives. Move-only; used by one thread.
class Spool {
 public:
  // Opens (creating "spool.db" when missing) the spool of agent `id` in `vrelery`. Refuses an
  // invalid identifier and a perch that is not a plain directory; a missing perch is created
  // only with PerchCreation::IfMissing, otherwise "no perch for ID: run vrel join".
  static Result<Spool> open(std::string_view id, const std::filesystem::path& vrelery,
                            PerchCreation creation);

  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  const std::string& id() const { return id_; }
  const std::filesystem::path& perch() const { return perch_; }

  // Whether the file this connection has open is still the agent's "spool.db": false once the
  // perch was removed or the file replaced (the connection then writes into a file nobody reads).
  bool still_current() const;

  // Stores one message (created now, never expiring), then writes the ".has-messages" marker.
  // Gives the new row's id.
  Result<std::int64_t> enqueue(std::string_view sender, std::string_view body);

  // Takes the selected pending messages in row-id order, marking them delivered now, so that no
  // other reader gets them; with a `claim`, they wait under that claim for settle_claims. In the
  // same write transaction it drops rows delivered more than seven days ago and rows that expired
  // undelivered. The marker is removed first and written again when pending messages remain.
  // An error marks nothing.
  Result<std::vector<SpoolMessage>> take(const SpoolSelection& selection = {},
                                         std::optional<std::string_view> claim = std::nullopt);

  // The messages take would take, without marking them or touching the marker.
  Result<std::vector<SpoolMessage>> peek(const SpoolSelection& selection = {});

  // Whether take would find at least one message.
  Result<bool> has_pending(const SpoolSelection& selection = {});

  // Makes the given messages pending again (a reader that could not hand them on), whether they
  // were claimed or not, and writes the marker. Rows no longer in the spool are skipped.
  Status give_back(std::span<const std::int64_t> message_ids);

  // Marks exactly the given messages delivered, of those that are still pending; gives the ids
  // it marked, in the order given (an id that is not pending, or not there, is left out).
  Result<std::vector<std::int64_t>> acknowledge(std::span<const std::int64_t> message_ids);

  // Settles the messages taken under `claim` (every claim when none is given): gives how many.
  Result<std::int64_t> settle_claims(std::optional<std::string_view> claim,
                                     ClaimSettlement settlement);

  // Confirms the claims of the given messages alone (they stay delivered).
  Status confirm(std::span<const std::int64_t> message_ids);

  // The claims that have messages waiting for settlement, each once.
  Result<std::vector<std::string>> claims();

  // Messages not delivered and not expired as of `now` (seconds since 1970): a message still
  // counts in the second in which it expires.
  Result<std::int64_t> pending_count(std::int64_t now);
  Result<std::int64_t> pending_count();

  // Every row counted, delivered and expired ones included.
  Result<SpoolStats> stats();

  // The highest row id the spool has ever given (0 for a new spool).
  Result<std::int64_t> last_id();

  // The receiving side of direct deliveries: stores the messages read from connections whose
  // keys are given (one write transaction for all), each unless its sender
  // already gave up on that connection and stored it itself (see store_unconfirmed). With a
  // `claim`, for a receiver that passes messages on itself, each is stored as taken under that
  // claim (so the spool keeps its history) until the receiver settles it. Gives one result per
  // message, in order, with the row id of a stored one. An error stores nothing.
  struct Received {
    std::string_view sender;
    std::string_view body;
    std::string_view connection_key;
  };
  struct ReceivedResult {
    ReceivedStore store;
    std::int64_t row_id = 0;  // when stored
  };
  // The marker is not written: the receiver confirms its senders first (their wait is the
  // latency a sender sees) and then calls note_new_mail when something was stored pending.
  Result<std::vector<ReceivedResult>> store_received(
      std::span<const Received> messages, std::optional<std::string_view> claim = std::nullopt);
  // Writes the perch's has-messages marker, the hint that mail is pending.
  void note_new_mail() const { write_marker(); }

  // The sending side, for a message whose receiver did not confirm it on connection
  // `connection_key` (opened at `connected_at`, seconds since 1970): in one write transaction,
  // either finds that the receiver stored it, or stores it here so that the receiver drops it.
  Result<UnconfirmedStore> store_unconfirmed(std::string_view sender, std::string_view body,
                                             std::string_view connection_key,
                                             std::int64_t connected_at);

 private:
  // A parameter value: an integer, a text, or NULL.
  using SqlValue = std::variant<std::int64_t, std::string_view, std::nullopt_t>;

  Spool(std::string id, std::filesystem::path perch, std::unique_ptr<sqlite::Connection> db);
  // A cached statement in use; reset when the use ends, so that no finished read keeps its
  // transaction (and an old snapshot of the spool) open.
  class StatementUse {
   public:
    explicit StatementUse(sqlite::Statement* stmt) : stmt_(stmt) {}
    StatementUse(StatementUse&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    StatementUse& operator=(StatementUse&&) = delete;
    ~StatementUse();
    sqlite::Statement* operator->() const { return stmt_; }

   private:
    sqlite::Statement* stmt_;
  };
  // The statement for `sql`, prepared on first use and kept, with `values` bound from
  // parameter 1 on; `fallback` (when given) is prepared instead when `sql` cannot be (a form
  // that names an index the spool may lack).
  Result<StatementUse> statement(std::string_view sql, std::initializer_list<SqlValue> values,
                                 std::string_view fallback = {});
  // Runs a statement that returns no rows.
  Status run(std::string_view sql, std::initializer_list<SqlValue> values,
             std::string_view fallback = {});
  // Runs a statement that returns one integer.
  Result<std::int64_t> integer(std::string_view sql, std::initializer_list<SqlValue> values,
                               std::string_view fallback = {});
  Result<std::vector<SpoolMessage>> select_pending(std::int64_t now,
                                                   const SpoolSelection& selection);
  void write_marker() const;
  // The row stored under the handover key `prefix` + `connection_key` for this message since
  // `since`, if any.
  Result<std::optional<std::int64_t>> find_handover(std::string_view prefix,
                                                    std::string_view connection_key,
                                                    std::string_view sender,
                                                    std::string_view body, std::int64_t since);

  std::string id_;
  std::filesystem::path perch_;
  std::unique_ptr<sqlite::Connection> db_;
  // Statements prepared once and reset for each use, keyed by their SQL text.
  std::map<std::string, std::unique_ptr<sqlite::Statement>, std::less<>> statements_;
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
  };
  std::optional<FileIdentity> opened_file_;
};

// Spools kept open by identifier, for a long-lived process that reads or writes several of them;
// a spool whose file was removed or replaced is opened again. The first failure to open is
// given as the error and nothing is kept for it.
class SpoolConnections {
 public:
  explicit SpoolConnections(std::filesystem::path vrelery);
  Result<Spool*> get(std::string_view id, PerchCreation creation);
  void forget(std::string_view id);
  const std::filesystem::path& vrelery() const { return vrelery_; }

 private:
  std::filesystem::path vrelery_;
  std::map<std::string, Spool, std::less<>> open_;
};

// One-shot forms: each opens the spool, does one thing and closes it. Every one refuses an id
// that is not a valid agent identifier. A sender creates the perch when missing; the readers
// (take, peek, give back, acknowledge, settle) never do.

// Stores one message (created now, never expiring) in the target's spool, then sets the target's
// ".has-messages" marker.
Status spool_enqueue(std::string_view target, std::string_view sender, std::string_view body,
                     const std::filesystem::path& vrelery);

// Messages not delivered and not expired (as of `now` when given).
Result<std::int64_t> spool_pending_count(std::string_view id, const std::filesystem::path& vrelery);
Result<std::int64_t> spool_pending_count(std::string_view id, const std::filesystem::path& vrelery,
                                         std::int64_t now);

// Every row counted, delivered and expired ones included.
Result<SpoolStats> spool_stats(std::string_view id, const std::filesystem::path& vrelery);

Result<std::vector<SpoolMessage>> spool_take(std::string_view id,
                                             const std::filesystem::path& vrelery,
                                             const SpoolSelection& selection = {},
                                             std::optional<std::string_view> claim = std::nullopt);
Status spool_give_back(std::string_view id, const std::filesystem::path& vrelery,
                       std::span<const std::int64_t> message_ids);
Result<std::vector<SpoolMessage>> spool_peek(std::string_view id,
                                             const std::filesystem::path& vrelery,
                                             const SpoolSelection& selection = {});
Result<std::vector<std::int64_t>> spool_acknowledge(std::string_view id,
                                                    const std::filesystem::path& vrelery,
                                                    std::span<const std::int64_t> message_ids);
Result<std::int64_t> spool_settle_claims(std::string_view id, const std::filesystem::path& vrelery,
                                         std::optional<std::string_view> claim,
                                         ClaimSettlement settlement);
Result<std::int64_t> spool_last_id(std::string_view id, const std::filesystem::path& vrelery);

// Whole seconds since 1970-01-01 UTC; a clock before that is fatal, with exactly the message
// "System clock before UNIX epoch".
std::int64_t unix_now();
// The same for a given reading of the system clock.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace vrel
