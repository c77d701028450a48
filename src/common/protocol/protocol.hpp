// Direct delivery: one length-prefixed frame per TCP connection.
//
// Frame: 4-byte big-endian payload length, then the payload. Payload: "__REPLY_TO__:" sender
// "\n" body "\n" when the sender is not empty, else body "\n" — except that a body without a
// sender that itself begins with "__REPLY_TO__:" gets an empty reply line first, so that no
// body can be read as a sender.
//
// The receiver confirms a message by closing the connection in order once it has kept it, and
// resets the connection for anything it does not keep.
#pragma once

#include <chrono>
#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/platform/socket.hpp"
#include "vrel/error.hpp"

namespace vrel {

// The payload for one message; the body is used unchanged.
std::string format_message(std::string_view sender, std::string_view body);

// The whole frame (length and payload); a payload of 4 GiB or more is refused.
Result<std::string> frame_message(std::string_view sender, std::string_view body);

// An IPv4 address in dotted decimal with a port ("127.0.0.1:4000") or an IPv6 address in
// brackets with a port ("[::1]:4000"); nothing else, no host names.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// How long writing a frame of `frame_bytes` bytes may take: 2 seconds, plus 1 second for every
// 8 MiB, far more than a local receiver that reads needs.
std::chrono::milliseconds write_time_limit(std::size_t frame_bytes);

// Writes one frame to a connected stream; every byte is written or the first failure returned. A
// receiver that has not taken the whole frame within write_time_limit is a failure too.
Status write_message(TcpStream& stream, std::string_view sender, std::string_view body);

// After the frame: ends the sending direction and waits up to `timeout` for the receiver's
// confirmation, its orderly close. A receiver closes in order only once it has kept the message;
// a reset means it did not keep it, and no close in time means it has not confirmed it (yet):
// both are errors, and the sender must see to the message itself.
Status finish_delivery(TcpStream& stream, std::chrono::milliseconds timeout);
// The text form parse_socket_address reads: "127.0.0.1:43211", "[::1]:43211" (IPv6 in its
// shortest form, lower case, with "%scope" when there is a scope).
std::string format_socket_address(const SocketAddress& address);

// 127.0.0.0/8, ::1, and IPv4 loopback addresses mapped into IPv6 (::ffff:127.x.y.z).
bool is_loopback(const SocketAddress& address);

// One message as the receiver takes it from a frame.
struct ReceivedMessage {
  std::string sender;  // empty when the payload carries no "__REPLY_TO__:" line
  std::string body;
};

// The largest payload a receiver accepts unless told otherwise: 16 MiB.
inline constexpr std::uint64_t kDefaultMaxPayload = 16u * 1024u * 1024u;

// Reads one frame from bytes as they arrive, for a receiver serving many connections at once:
// the bytes go into space(), then received() says how many came.
class FrameReader {
 public:
  explicit FrameReader(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // Where the next bytes go: the rest of the header, else at most 64 KiB of the payload (the
  // buffer grows as bytes arrive, so a sender that announces much and sends little costs little).
  std::span<char> space();
  // Takes `count` bytes written into space(); true once the whole frame is in. A frame that
  // announces more than the limit is refused as soon as its header is in.
  Result<bool> received(std::size_t count);

  bool started() const { return header_filled_ > 0; }
  // The payload length, once the header is in.
  std::optional<std::uint64_t> announced() const;
  // The message, once the whole frame is in; an error when the payload is not valid UTF-8.
  Result<ReceivedMessage> message() const;

 private:
  std::uint64_t max_payload_;
  std::array<char, 4> header_{};
  std::size_t header_filled_ = 0;
  std::uint64_t length_ = 0;
  std::string payload_;
  std::size_t payload_filled_ = 0;
};

// The key both ends of a direct delivery can compute for their connection: the sending end's
// address, ">", the receiving end's. `receiving` tells which end `stream` is.
Result<std::string> connection_key(const TcpStream& stream, bool receiving);

// Splits a payload into sender and body: a payload beginning with "__REPLY_TO__:" names the
// sender up to the first line feed; the one line feed the sender adds at the end is removed.
// A payload that is not valid UTF-8 gives no value.
std::optional<ReceivedMessage> parse_message(std::string_view payload);

// Reads one whole frame from the stream and parses its payload. Refused, with nothing kept: a
// frame announcing more than `max_payload` bytes (at once, before its payload is read), a stream
// that ends or fails before the frame is complete, a frame not complete by `deadline`, a payload
// that is not valid UTF-8. While not one byte has arrived, `abandon_idle` is asked every 100 ms
// whether to give up waiting.
Result<ReceivedMessage> read_message(TcpStream& stream, std::uint64_t max_payload,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& abandon_idle);

// Parses the address and connects within `timeout`: the doctor's probe. An address that does not
// parse is replaced by 127.0.0.1:0, to which no connection can be made.
bool probe_address(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace vrel
