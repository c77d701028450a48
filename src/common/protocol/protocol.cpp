#include "common/protocol/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "common/platform/listener.hpp"
#include "common/text/utf8.hpp"

namespace vrel {
namespace {

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";
constexpr std::uint64_t kMaxPayload = std::numeric_limits<std::uint32_t>::max();

// A body sent without a sender that begins like a reply line would be read as one: it gets an
// empty reply line of its own.
bool needs_reply_line(std::string_view sender, std::string_view body) {
  return !sender.empty() || body.starts_with(kReplyPrefix);
}

std::size_t payload_size(std::string_view sender, std::string_view body) {
  if (!needs_reply_line(sender, body)) return body.size() + 1;
  return kReplyPrefix.size() + sender.size() + 1 + body.size() + 1;
}

// A cursor over the address text. Every reader either consumes what it recognises and succeeds,
// or fails; a caller that wants to try an alternative restores `pos` itself.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }

  bool read_char(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }

  // One or more decimal digits whose value does not exceed `max`; leading zeros allowed.
  std::optional<std::uint64_t> read_decimal(std::uint64_t max) {
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      if (value > max) return std::nullopt;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    return value;
  }

  // A dotted-decimal octet: 0..255, at most three digits, no leading zero except "0" itself.
  std::optional<std::uint8_t> read_octet() {
    const std::size_t start = pos;
    const auto value = read_decimal(255);
    if (!value) return std::nullopt;
    if (pos - start > 1 && text[start] == '0') return std::nullopt;
    return static_cast<std::uint8_t>(*value);
  }

  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0 && !read_char('.')) return std::nullopt;
      const auto octet = read_octet();
      if (!octet) return std::nullopt;
      bytes[i] = *octet;
    }
    return bytes;
  }

  std::optional<std::uint16_t> read_port() {
    if (!read_char(':')) return std::nullopt;
    const auto port = read_decimal(0xFFFF);
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
  }
};

// A whole text in dotted decimal (inet_pton's IPv4 form): four octets, nothing before or after.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  Reader reader{text};
  const auto bytes = reader.read_ipv4();
  if (!bytes || !reader.at_end()) return std::nullopt;
  return bytes;
}

// One group of one to four hexadecimal digits, the whole text.
std::optional<std::uint16_t> parse_hex_group(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// A whole text in inet_pton's IPv6 grammar: colon-separated groups, at most one "::" standing
// for one or more zero groups, and dotted IPv4 only as the very last 32 bits.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands, as a byte offset
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view token = text.substr(0, colon);
    if (token.find('.') != std::string_view::npos) {
      // Dotted IPv4 ends the address: nothing may follow it.
      const auto v4 = parse_ipv4(token);
      if (!v4 || colon != std::string_view::npos || filled + 4 > bytes.size()) return std::nullopt;
      for (const std::uint8_t b : *v4) bytes[filled++] = b;
      break;
    }
    const auto group = parse_hex_group(token);
    if (!group || filled + 2 > bytes.size()) return std::nullopt;
    bytes[filled++] = static_cast<std::uint8_t>(*group >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(*group & 0xFF);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (text.empty()) return std::nullopt;  // a single trailing colon
    if (text.front() == ':') {
      if (gap) return std::nullopt;  // a second "::"
      gap = filled;
      text.remove_prefix(1);
    }
  }
  if (!gap) {
    if (filled != bytes.size()) return std::nullopt;
    return bytes;
  }
  if (filled == bytes.size()) return std::nullopt;  // "::" must stand for at least one group
  // Move the groups after "::" to the end; the gap becomes zeros.
  const std::size_t tail = filled - *gap;
  std::array<std::uint8_t, 16> result{};
  for (std::size_t i = 0; i < *gap; ++i) result[i] = bytes[i];
  for (std::size_t i = 0; i < tail; ++i) result[16 - tail + i] = bytes[*gap + i];
  return result;
}

std::string hex_group(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int digit = (value >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      text += kDigits[digit];
      started = true;
    }
  }
  return text;
}

std::string dotted_ipv4(const std::uint8_t* bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// The shortest usual form: lower-case groups without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written as "::", an IPv4-mapped address as
// "::ffff:" and dotted decimal.
std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                      ip[10] == 0xFF && ip[11] == 0xFF;
  if (mapped) return "::ffff:" + dotted_ipv4(ip.data() + 12);
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  }
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    text += hex_group(groups[i]);
  }
  return text;
}

// Reads exactly `buffer.size()` bytes. `idle` is true while nothing of the frame has arrived.
Status read_exactly(TcpStream& stream, std::span<char> buffer,
                    std::chrono::steady_clock::time_point deadline, bool idle,
                    const std::function<bool()>& abandon_idle) {
  constexpr std::chrono::milliseconds kIdleCheck{100};
  while (!buffer.empty()) {
    auto wait_until = deadline;
    if (idle) wait_until = std::min(deadline, std::chrono::steady_clock::now() + kIdleCheck);
    auto got = tcp_read_some(stream, buffer, wait_until);
    if (!got) {
      // Only the end of an idle slice is a reason to look again; any other failure is final.
      const bool slice_over = idle && wait_until < deadline &&
                              std::chrono::steady_clock::now() >= wait_until;
      if (!slice_over) return std::unexpected(got.error());
      if (abandon_idle && abandon_idle()) return make_error("connection given up unused");
      continue;
    }
    if (*got == 0) return make_error("connection closed before the frame was complete");
    buffer = buffer.subspan(*got);
    idle = false;
  }
  return {};
}

}  // namespace

std::string format_message(std::string_view sender, std::string_view body) {
  std::string payload;
  payload.reserve(payload_size(sender, body));
  if (needs_reply_line(sender, body)) {
    payload += kReplyPrefix;
    payload += sender;
    payload += '\n';
  }
  payload += body;
  payload += '\n';
  return payload;
}

Result<std::string> frame_message(std::string_view sender, std::string_view body) {
  // Checked before anything is built: the length field cannot describe a larger payload, and
  // truncating it would put a wrong frame on the wire.
  const std::size_t size = payload_size(sender, body);
  if (static_cast<std::uint64_t>(size) > kMaxPayload) {
    return make_error("message too large to send: " + std::to_string(size) +
                      " bytes, at most 4294967295");
  }
  const auto length = static_cast<std::uint32_t>(size);
  std::string frame;
  frame.reserve(4 + size);
  frame += static_cast<char>((length >> 24) & 0xFF);
  frame += static_cast<char>((length >> 16) & 0xFF);
  frame += static_cast<char>((length >> 8) & 0xFF);
  frame += static_cast<char>(length & 0xFF);
  frame += format_message(sender, body);
  return frame;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  Reader reader{text};
  SocketAddress address;
  if (reader.read_char('[')) {
    const std::size_t close = text.find(']', reader.pos);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(reader.pos, close - reader.pos);
    if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      Reader scope_reader{inside.substr(percent + 1)};
      const auto scope = scope_reader.read_decimal(std::numeric_limits<std::uint32_t>::max());
      if (!scope || !scope_reader.at_end()) return std::nullopt;
      address.scope_id = static_cast<std::uint32_t>(*scope);
      inside = inside.substr(0, percent);
    }
    const auto ip = parse_ipv6(inside);
    if (!ip) return std::nullopt;
    address.is_v6 = true;
    address.ip = *ip;
    reader.pos = close + 1;
  } else {
    const auto ip = reader.read_ipv4();
    if (!ip) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) address.ip[i] = (*ip)[i];
  }
  const auto port = reader.read_port();
  if (!port || !reader.at_end()) return std::nullopt;
  address.port = *port;
  return address;
}

std::chrono::milliseconds write_time_limit(std::size_t frame_bytes) {
  constexpr std::uint64_t kBytesPerSecond = 8u << 20;
  return std::chrono::milliseconds(2000) +
         std::chrono::milliseconds(static_cast<std::uint64_t>(frame_bytes) * 1000 / kBytesPerSecond);
}

std::string format_socket_address(const SocketAddress& address) {
  if (!address.is_v6) return dotted_ipv4(address.ip.data()) + ":" + std::to_string(address.port);
  std::string host = ipv6_text(address.ip);
  if (address.scope_id != 0) host += "%" + std::to_string(address.scope_id);
  return "[" + host + "]:" + std::to_string(address.port);
}

bool is_loopback(const SocketAddress& address) {
  if (!address.is_v6) return address.ip[0] == 127;
  const auto& ip = address.ip;
  const bool leading_zeros =
      std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; });
  if (leading_zeros && ip[10] == 0xFF && ip[11] == 0xFF) return ip[12] == 127;
  return leading_zeros && ip[10] == 0 && ip[11] == 0 && ip[12] == 0 && ip[13] == 0 &&
         ip[14] == 0 && ip[15] == 1;
}

std::optional<ReceivedMessage> parse_message(std::string_view payload) {
  if (!is_valid_utf8(payload)) return std::nullopt;
  ReceivedMessage message;
  if (payload.starts_with(kReplyPrefix)) {
    payload.remove_prefix(kReplyPrefix.size());
    const std::size_t line_end = payload.find('\n');
    message.sender = std::string(payload.substr(0, line_end));
    payload = line_end == std::string_view::npos ? std::string_view() : payload.substr(line_end + 1);
  }
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  message.body = std::string(payload);
  return message;
}

std::span<char> FrameReader::space() {
  if (header_filled_ < header_.size()) {
    return std::span<char>(header_).subspan(header_filled_);
  }
  constexpr std::size_t kChunk = 64 * 1024;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length_ - payload_filled_));
  if (payload_.size() < payload_filled_ + wanted) payload_.resize(payload_filled_ + wanted);
  return std::span<char>(payload_).subspan(payload_filled_, wanted);
}

Result<bool> FrameReader::received(std::size_t count) {
  if (header_filled_ < header_.size()) {
    header_filled_ += count;
    if (header_filled_ < header_.size()) return false;
    length_ = 0;
    for (const char byte : header_) length_ = (length_ << 8) | static_cast<unsigned char>(byte);
    if (length_ > max_payload_) {
      return make_error("frame of " + std::to_string(length_) + " bytes is above the limit of " +
                        std::to_string(max_payload_));
    }
    return length_ == 0;
  }
  payload_filled_ += count;
  return payload_filled_ >= length_;
}

std::optional<std::uint64_t> FrameReader::announced() const {
  if (header_filled_ < header_.size()) return std::nullopt;
  return length_;
}

Result<ReceivedMessage> FrameReader::message() const {
  auto message =
      parse_message(std::string_view(payload_).substr(0, static_cast<std::size_t>(length_)));
  if (!message) return make_error("message is not valid UTF-8");
  return std::move(*message);
}

Result<std::string> connection_key(const TcpStream& stream, bool receiving) {
  auto local = local_address(stream);
  if (!local) return std::unexpected(local.error());
  auto peer = peer_address(stream);
  if (!peer) return std::unexpected(peer.error());
  const std::string sending_end = format_socket_address(receiving ? *peer : *local);
  const std::string receiving_end = format_socket_address(receiving ? *local : *peer);
  return sending_end + ">" + receiving_end;
}

Result<ReceivedMessage> read_message(TcpStream& stream, std::uint64_t max_payload,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& abandon_idle) {
  FrameReader frame(max_payload);
  for (;;) {
    const std::span<char> space = frame.space();
    if (auto read = read_exactly(stream, space, deadline, !frame.started(), abandon_idle); !read) {
      return std::unexpected(read.error());
    }
    auto complete = frame.received(space.size());
    if (!complete) return std::unexpected(complete.error());
    if (*complete) return frame.message();
  }
}

Status write_message(TcpStream& stream, std::string_view sender, std::string_view body) {
  // One write of the whole frame: TCP has no message boundaries, so the receiver sees the same
  // bytes as from two writes, and a lone 4-byte segment is avoided.
  auto frame = frame_message(sender, body);
  if (!frame) return std::unexpected(frame.error());
  const auto deadline = std::chrono::steady_clock::now() + write_time_limit(frame->size());
  return tcp_write_all(stream, *frame, deadline);
}

Status finish_delivery(TcpStream& stream, std::chrono::milliseconds timeout) {
  switch (tcp_finish(stream, timeout)) {
    case PeerClose::Orderly:
      return {};
    case PeerClose::Reset:
      return make_error("the receiver reset the connection: it did not keep the message");
    case PeerClose::TimedOut:
      break;
  }
  return make_error("the receiver did not confirm the message in time");
}

bool probe_address(std::string_view address, std::chrono::milliseconds timeout) {
  SocketAddress target;  // 127.0.0.1:0 when the text does not parse: nothing listens on port 0
  target.ip = {127, 0, 0, 1};
  if (const auto parsed = parse_socket_address(address)) target = *parsed;
  return tcp_connect(target, timeout).has_value();
}

}  // namespace vrel
