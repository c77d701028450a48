// Direct delivery: one length-prefixed frame per TCP connection.
//
// Frame: 4-byte big-endian payload length, then the payload. Payload: "__REPLY_TO__:" sender
// "\n" body "\n" when the sender is not empty, else body "\n".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket.hpp"
#include "common/base/error.hpp"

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

// After the frame: ends the sending direction and waits up to `timeout` for the receiver's close.
// A receiver closes once it has read (and kept) the frame, so an orderly close is success; so is
// the time running out, as the receiver then holds the bytes. A reset means the receiver closed or
// died without reading the whole frame: that is an error, and the message was not delivered.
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
