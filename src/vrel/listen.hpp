// Listening for direct deliveries: the receiving end of a send.
//
// start_listening binds the address, opens the agent's spool and records the agent in the
// registry; serve reads frames from many connections at once on one thread (so connections that
// send nothing cannot hold up the others) and stores the whole messages on another, in one
// transaction per batch; stop_listening removes the registry row again when it is still this
// listener's.
//
// What a sender can rely on: the connection is closed in order only once its message is
// committed to the spool. Everything else resets the connection — a message that cannot be
// stored, a frame that is refused, a listener that stops or dies before storing it — so the
// sender knows to store the message itself. A sender that gives up waiting stores the message
// with the connection's key; the listener then drops its own copy (see Spool::store_received).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/platform/listener.hpp"
#include "common/protocol/protocol.hpp"
#include "common/spool/spool.hpp"
#include "vrel/error.hpp"

namespace vrel {

struct ListenOptions {
  std::string id;
  std::string address = "127.0.0.1:0";
  bool any_address = false;  // allow an address that is not a loopback address
  std::uint64_t max_payload = kDefaultMaxPayload;
  // How long one connection may take to deliver its whole frame.
  std::chrono::milliseconds connection_timeout{10000};
  // Connections held at once; 0: as many as the process may open (at most 4096). When full, the
  // connection that has waited longest without sending a byte is given up for a new one.
  std::size_t max_connections = 0;
};

// A bound listener, its agent's spool, and what the registry says about it.
struct Listening {
  std::string id;
  std::string address;  // as registered: "127.0.0.1:43211"
  std::uint32_t pid = 0;
  std::filesystem::path vrelery;
  TcpListener listener;
  std::optional<Spool> spool;
};

// Refuses an agent without a perch ("no perch for ID: run vrel join"), an address that does not
// parse and, without `any_address`, one that is not a loopback address, and a spool that cannot
// be opened. Otherwise binds the address and registers the agent (replacing its old row) with
// the bound address and this process's pid.
Result<Listening> start_listening(const ListenOptions& options);

// Prints one message; false when the line could not be written (its reader went away).
using MessagePrinter = std::function<bool(const ReceivedMessage&)>;

enum class ServeEnd {
  Stopped,       // `stop` answered true
  OutputFailed,  // the printer failed: the messages not printed wait in the spool
};

// Serves until `stop` answers true (asked at least every 100 ms), then stops accepting, gives up
// connections that have not sent a byte, finishes the frames being read and stores them. Every
// message is stored in the agent's spool and sets its ".has-messages" marker, exactly as a queued
// one; with a `printer`, each is also printed, and kept in the spool as delivered once its line
// is out (a message taken by a listener that dies before that is given back by the next one).
// A connection that does not deliver one whole valid frame within the time-out, announces more
// than the limit, is not valid UTF-8, or names a sender that is not a valid agent identifier is
// reset and nothing of it is kept.
ServeEnd serve(Listening& listening, const ListenOptions& options, const MessagePrinter* printer,
               const std::function<bool()>& stop);

// {"id":"bob","address":"127.0.0.1:43211","pid":4242}
std::string listening_json(const Listening& listening);
// {"from":"alice","body":"..."}
std::string message_json(const ReceivedMessage& message);

// Closes the listener and removes the registry row if it still holds this listener's address
// and pid. Failures are ignored.
void stop_listening(Listening& listening);

}  // namespace vrel
