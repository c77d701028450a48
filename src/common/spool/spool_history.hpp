// The messages every spool of the home still holds, pending and delivered, read as one history
// in time order, without writing to any spool.
//
// A reader never creates a perch or a spool, never marks a message, never runs a schema
// statement: each spool is opened read-only (see sqlite::open_database_read_only), which still
// takes SQLite's shared locks and reads the write-ahead log, so every committed row is seen while
// senders and readers work on the spool. Columns are named in the query, so older spools (without
// `delivered`) and newer ones (with more columns) read alike.
//
// Only plain directories with valid agent identifiers as names are perches (a symbolic link, a
// file or a name that is no identifier is passed over), and only a regular "spool.db" in one is
// read: a FIFO or a device there is never opened, as opening one could block.
//
// The history streams: each spool is read in small batches by row id, and the spools' next
// messages are merged by creation time, so memory stays flat in the number of messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vrel/error.hpp"

namespace vrel {

struct HistoryMessage {
  std::int64_t id;          // the row id in the recipient's spool
  std::string to;           // the agent whose spool holds it
  // The sender's identifier and the body as stored; bytes that are not UTF-8 (from another
  // writer) read as U+FFFD.
  std::string from;
  std::string body;
  std::int64_t created_at;  // seconds since 1970, as stored
  // None while pending (`delivered` is 0); otherwise the stored value: the delivery time in
  // seconds since 1970 as this tool writes it (another writer may store 1).
  std::optional<std::int64_t> delivered_at;
};

// Which messages a history shows; every part left empty lets all through.
struct HistoryFilter {
  std::optional<std::string> agent;  // sent to or from this agent
  std::optional<std::string> peer;   // with `agent`: only those between `agent` and `peer`
  std::optional<std::int64_t> since; // created at or after this time (seconds since 1970)
  std::optional<std::string> text;   // the body holds this text, ASCII letters in any case
};

// Whether the message passes the filter.
bool history_matches(const HistoryFilter& filter, const HistoryMessage& message);

// The perches of the vrelery directory in name order (byte order): entries whose names are
// valid agent identifiers and that are plain directories. Empty when the directory cannot be
// read.
std::vector<std::string> perch_names(const std::filesystem::path& vrelery);

// What a spool holds at a glance, read without writing it.
struct SpoolSummary {
  std::int64_t pending;  // not delivered and not expired as of `now`
  std::int64_t last_id;  // the highest row id the spool has given (0 when none)
};

// Nothing when the perch holds no spool; the error when the spool cannot be read.
Result<std::optional<SpoolSummary>> spool_summary(const std::filesystem::path& vrelery,
                                                  const std::string& agent, std::int64_t now);

// Visits messages in history order: by creation time, then recipient, then row id.
// Returning false from the visitor ends the walk early.
using HistoryVisitor = std::function<bool(const HistoryMessage&)>;
// Told about a spool that exists but cannot be read (not a database, a lock held past the busy
// timeout); that spool is passed over and the history goes on without it.
using HistoryProblem = std::function<void(const std::string& agent, const Error& error)>;

// A history that can be read once and then followed: after `read`, each `read_new` gives the
// messages queued since the previous call (a perch that appears later is read from its first
// message; a spool that was removed and made anew is read again from its start).
class HistoryReader {
 public:
  HistoryReader(std::filesystem::path vrelery, HistoryFilter filter, HistoryProblem problem = {});

  // Every held message that passes the filter, oldest first; with `newest`, only that many of
  // the most recent ones (still oldest first; they are the only ones kept in memory).
  void read(const HistoryVisitor& visit, std::optional<std::size_t> newest = std::nullopt);

  // The messages queued since the last read or read_new that pass the filter, oldest first.
  void read_new(const HistoryVisitor& visit);

  // Batches stop at this many rows, or once their bodies hold this many bytes.
  static constexpr std::int64_t kBatchRows = 64;
  static constexpr std::size_t kBatchBytes = 256 * 1024;

 private:
  std::filesystem::path vrelery_;
  HistoryFilter filter_;
  HistoryProblem problem_;
  // The highest row id already looked at, per spool: what follows it is new.
  std::map<std::string, std::int64_t> seen_;
};

}  // namespace vrel
