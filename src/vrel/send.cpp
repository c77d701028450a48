#include "vrel/send.hpp"
#include "vrel/send_connections.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/text/quote.hpp"
#include "common/text/utf8.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/liveness.hpp"

namespace vrel {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How long to wait for the receiver's confirmation after the frame; see finish_delivery.
constexpr std::chrono::milliseconds kConfirmWait{2000};

// Stores a message whose receiver did not confirm it, unless the receiver turns out to have
// stored it after all: the connection's key tells the two apart, so it is stored once.
Status store_unconfirmed(const fs::path& vrelery, std::string_view target, std::string_view sender,
                         std::string_view body, std::string_view key, std::int64_t connected_at) {
  auto spool = Spool::open(target, vrelery, PerchCreation::IfMissing);
  Result<UnconfirmedStore> stored = spool ? spool->store_unconfirmed(sender, body, key, connected_at)
                                          : Result<UnconfirmedStore>(std::unexpected(spool.error()));
  if (!stored) {
    return make_error("message to " + escape_for_message(target) +
                      " was not confirmed by its listener and could not be queued: " +
                      stored.error().message);
  }
  return {};
}

// Tries the registered address first. The message counts as delivered there only when the
// receiver confirms it (closes in order after keeping it); without that confirmation (a reset, a
// receiver too slow to confirm, a failed write) the connection is reset and the message is stored
// in the spool, once, whether or not the receiver kept it meanwhile. With no usable address, or
// a connect that fails, it goes to the spool; a failed connect to an agent whose registered
// process is dead removes that registry row.
Status deliver(const fs::path& vrelery, std::string_view target, std::string_view sender,
               std::string_view body, const SendConnections& kept) {
  if (const auto registered =
          kept.lookup ? kept.lookup(target) : registry_lookup(target, vrelery)) {
    if (const auto socket_address = parse_socket_address(registered->address)) {
      // Taken before the connect, so that everything stored for this connection is newer.
      const std::int64_t connected_at = unix_now();
      if (auto stream = tcp_connect(*socket_address, kConnectTimeout)) {
        const auto key = connection_key(*stream, false);
        if (write_message(*stream, sender, body) && finish_delivery(*stream, kConfirmWait)) {
          return {};
        }
        tcp_close_reset(*stream);
        if (key) return store_unconfirmed(vrelery, target, sender, body, *key, connected_at);
      } else if (registered->pid && !process_alive(*registered->pid)) {
        // Only the row that named the dead process: a listener started meanwhile has
        // registered a new one, which must stay.
        (void)registry_remove_own(target, registered->address, *registered->pid, vrelery);
      }
    }
  }
  if (auto queued = kept.enqueue ? kept.enqueue(target, sender, body)
                                 : spool_enqueue(target, sender, body, vrelery);
      !queued) {
    return make_error("message to " + escape_for_message(target) +
                      " was neither delivered nor queued: " + queued.error().message);
  }
  return {};
}

}  // namespace

Result<SendDecision> decide_send(std::string_view target, std::string_view sender,
                                 std::string_view body) {
  // Both identifiers are checked before anything is touched: the outcome names the target, and
  // the sender is written into the message's reply line.
  if (!is_valid_utf8(target)) return make_error("target identifier is not valid UTF-8");
  if (!is_valid_sender_id(sender)) {
    return make_error("sender identifier is not a valid agent identifier");
  }
  // An identifier that names no perch touches nothing under the home directory.
  if (!is_valid_agent_id(target)) return SendDecision{SendStatus::NoPerch, {}};
  const fs::path perch = vrelery_dir() / path_from_utf8(target);
  // Only a plain directory is a perch: a symbolic link or a plain file in its place is not one,
  // so nothing is read through it or written into it.
  if (!is_plain_dir(perch)) return SendDecision{SendStatus::NoPerch, {}};
  const bool running = agent_running(perch);

  const std::string_view trimmed = trim_unicode(body);
  if (trimmed.empty()) return SendDecision{SendStatus::EmptyMessage, {}};
  return SendDecision{running ? SendStatus::Sent : SendStatus::Queued, std::string(trimmed)};
}

Status deliver_message(std::string_view target, std::string_view sender, std::string_view body) {
  return deliver(vrelery_dir(), target, sender, body, {});
}

Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body) {
  return send_result(target, sender, body, {});
}

Result<SendOutcome> send_result(std::string_view target, std::string_view sender,
                                std::string_view body, const SendConnections& connections) {
  auto decision = decide_send(target, sender, body);
  if (!decision) return std::unexpected(decision.error());
  const SendStatus status = decision->status;
  if (status == SendStatus::Sent || status == SendStatus::Queued) {
    if (auto delivered = deliver(vrelery_dir(), target, sender, decision->body, connections);
        !delivered) {
      return std::unexpected(delivered.error());
    }
  }
  return SendOutcome{std::string(target), status, status == SendStatus::Queued};
}

}  // namespace vrel
