// Direct delivery: one length-prefixed frame per TCP connection.
//
// Frame: 4-byte big-endian payload length, then the payload. Payload: "__REPLY_TO__:" sender
// "\n" body "\n" when the sender is not empty, else body "\n".
#pragma once

#include <chrono>
#include <cstddef>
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

// Parses the address and connects within `timeout`: the doctor's probe. An address that does not
// parse is replaced by 127.0.0.1:0, to which no connection can be made.
bool probe_address(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace vrel
