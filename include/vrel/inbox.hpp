// Reading the messages queued for an agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"

namespace vrel {

struct InboxRequest {
  std::string id;
  bool peek = false;                         // read without marking and without the marker
  std::optional<std::size_t> limit;          // at most this many; the rest stay pending
  std::optional<std::chrono::milliseconds> wait;  // block this long while nothing is pending
  std::stop_token stop;                      // ends a wait early (Ctrl-C, a cancelled call)
};

// The agent's pending messages in the order they were queued, taken from its spool and marked
// delivered (see spool_take: no message goes to two readers, none is lost, and old rows are
// tidied away), or only looked at with `peek`. With `wait`, an empty inbox blocks until a
// message arrives or the time passes (then no messages). Errors: "no perch for ID: run vrel
// join"; a spool that cannot be read (its SQLite message and path), with nothing marked; a
// stop requested while waiting, or before reading ("interrupted while waiting for mail; no
// message was taken").
Result<InboxOutcome> inbox_result(const InboxRequest& request);

// The same on a spool the caller keeps open (an MCP server, a waiter): request.id must be its
// agent.
class Spool;
Result<InboxOutcome> inbox_result(const InboxRequest& request, Spool& spool);

// Makes the messages of an outcome pending again: for a caller that took them and could not
// write them out (a closed pipe, a full disk), so that no message is lost with its output.
Status give_back_inbox(const InboxOutcome& outcome);

// A reader of one agent's inbox that keeps its spool and, once it has waited, its watch open
// until it is destroyed. A caller that prints what it read destroys the reader after printing,
// so that neither the spool's closing checkpoint nor the end of the watch stands between a
// message's arrival and its output.
class MailWatch;
class InboxReader {
 public:
  // Errors as inbox_result's for a missing perch or an unreadable spool.
  static Result<InboxReader> open(std::string_view id);
  InboxReader(InboxReader&&) noexcept;
  InboxReader& operator=(InboxReader&&) noexcept;
  ~InboxReader();

  // inbox_result for request.id, which must be this reader's agent.
  Result<InboxOutcome> read(const InboxRequest& request);
  // give_back_inbox on the spool this reader keeps.
  Status give_back(const InboxOutcome& outcome);

 private:
  InboxReader();
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<MailWatch> watch_;
};

// Marks exactly the given rows of the agent's spool delivered, of those still pending: the
// second step of a reader that looked with `peek` and has safely handed the messages on. Rows
// that were not pending (read by another reader meanwhile, or not there) are listed as such.
// Errors: no perch; a spool that cannot be read (nothing marked).
Result<AckOutcome> ack_result(std::string_view id, std::span<const std::int64_t> rows);

}  // namespace vrel
