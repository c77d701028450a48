#include "common/protocol/protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vrel {
namespace {

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";
constexpr std::uint64_t kMaxPayload = std::numeric_limits<std::uint32_t>::max();

std::size_t payload_size(std::string_view sender, std::string_view body) {
  if (sender.empty()) return body.size() + 1;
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

  bool read_text(std::string_view s) {
    if (text.substr(pos).starts_with(s)) {
      pos += s.size();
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

  // One to four hexadecimal digits.
  std::optional<std::uint16_t> read_hex_group() {
    std::uint16_t value = 0;
    std::size_t digits = 0;
    while (digits < 4 && pos < text.size()) {
      const char c = text[pos];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else break;
      value = static_cast<std::uint16_t>(value * 16 + digit);
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // Reads up to `limit` colon-separated 16-bit groups into `groups` and gives how many were read.
  // A dotted IPv4 address may stand for the last two groups. The reader stops before a colon
  // that is not followed by a group, so "::" is left for the caller.
  std::size_t read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit) {
        const std::size_t saved = pos;
        if (i == 0 || read_char(':')) {
          if (const auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return i + 2;
          }
        }
        pos = saved;
      }
      const std::size_t saved = pos;
      if (i == 0 || read_char(':')) {
        if (const auto group = read_hex_group()) {
          groups[i] = *group;
          continue;
        }
      }
      pos = saved;
      return i;
    }
    return limit;
  }

  // The usual textual forms of an IPv6 address: eight groups, or fewer with one "::" standing
  // for one or more zero groups, the last 32 bits optionally written as dotted IPv4.
  std::optional<std::array<std::uint8_t, 16>> read_ipv6() {
    std::array<std::uint16_t, 8> groups{};
    const std::size_t head = read_groups(groups.data(), 8);
    if (head < 8) {
      if (!read_text("::")) return std::nullopt;
      std::array<std::uint16_t, 8> tail_groups{};
      const std::size_t tail = read_groups(tail_groups.data(), 8 - (head + 1));
      for (std::size_t i = 0; i < tail; ++i) groups[8 - tail + i] = tail_groups[i];
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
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

}  // namespace

std::string format_message(std::string_view sender, std::string_view body) {
  std::string payload;
  payload.reserve(payload_size(sender, body));
  if (!sender.empty()) {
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
    const auto ip = reader.read_ipv6();
    if (!ip) return std::nullopt;
    address.is_v6 = true;
    address.ip = *ip;
    if (reader.read_char('%')) {
      const auto scope = reader.read_decimal(std::numeric_limits<std::uint32_t>::max());
      if (!scope) return std::nullopt;
      address.scope_id = static_cast<std::uint32_t>(*scope);
    }
    if (!reader.read_char(']')) return std::nullopt;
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

Status write_message(TcpStream& stream, std::string_view sender, std::string_view body) {
  // One write of the whole frame: TCP has no message boundaries, so the receiver sees the same
  // bytes as from two writes, and a lone 4-byte segment is avoided.
  auto frame = frame_message(sender, body);
  if (!frame) return std::unexpected(frame.error());
  return tcp_write_all(stream, *frame);
}

bool probe_address(std::string_view address, std::chrono::milliseconds timeout) {
  SocketAddress target;  // 127.0.0.1:0 when the text does not parse: nothing listens on port 0
  target.ip = {127, 0, 0, 1};
  if (const auto parsed = parse_socket_address(address)) target = *parsed;
  return tcp_connect(target, timeout).has_value();
}

}  // namespace vrel
