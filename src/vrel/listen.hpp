// Listening for direct deliveries: the receiving end of a send.
//
// start_listening binds the address and records the agent in the registry; serve takes one
// frame per connection, each connection on a thread of its own, and hands every whole message
// to a sink; stop_listening removes the registry row again when it is still this listener's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/base/error.hpp"
#include "common/platform/listener.hpp"
#include "common/protocol/protocol.hpp"

namespace vrel {

struct ListenOptions {
  std::string id;
  std::string address = "127.0.0.1:0";
  bool any_address = false;  // allow an address that is not a loopback address
  std::uint64_t max_payload = kDefaultMaxPayload;
  // How long one connection may take to deliver its whole frame.
  std::chrono::milliseconds connection_timeout{10000};
};

// A bound listener and what the registry says about it.
struct Listening {
  std::string id;
  std::string address;  // as registered: "127.0.0.1:43211"
  std::uint32_t pid = 0;
  std::filesystem::path vrelery;
  TcpListener listener;
};

// Receives each whole message once; the connection is closed only after the sink returns, so
// an orderly close tells the sender that the message was taken. A failing sink drops the message.
using MessageSink = std::function<Status(const ReceivedMessage&)>;

// Refuses an agent without a perch ("no perch for ID: run vrel join"), an address that does not
// parse and, without `any_address`, one that is not a loopback address. Otherwise binds the
// address and registers the agent (replacing its old row) with the bound address and this
// process's pid.
Result<Listening> start_listening(const ListenOptions& options);

// Stores each message in the agent's own spool and sets its ".has-messages" marker, exactly as
// a queued message.
MessageSink spool_sink(const Listening& listening);

// {"id":"bob","address":"127.0.0.1:43211","pid":4242}
std::string listening_json(const Listening& listening);
// {"from":"alice","body":"..."}
std::string message_json(const ReceivedMessage& message);

// Accepts connections until `stop` answers true (asked at least every 100 ms), then stops
// accepting, gives up connections that have not sent a byte and waits for the frames being read.
// A connection that does not deliver one whole valid frame within the time-out, announces more
// than the limit or is not valid UTF-8 is closed and nothing of it is kept.
void serve(Listening& listening, const ListenOptions& options, const MessageSink& sink,
           const std::function<bool()>& stop);

// Closes the listener and removes the registry row if it still holds this listener's address
// and pid. Failures are ignored.
void stop_listening(Listening& listening);

}  // namespace vrel
