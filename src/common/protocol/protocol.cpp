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

Result<ReceivedMessage> read_message(TcpStream& stream, std::uint64_t max_payload,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& abandon_idle) {
  std::array<char, 4> header{};
  if (auto read = read_exactly(stream, header, deadline, true, abandon_idle); !read) {
    return std::unexpected(read.error());
  }
  std::uint64_t length = 0;
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  if (length > max_payload) {
    return make_error("frame of " + std::to_string(length) + " bytes is above the limit of " +
                      std::to_string(max_payload));
  }
  // Grown as the bytes arrive, so a sender that announces much and sends little costs little.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string payload;
  while (payload.size() < length) {
    const std::size_t start = payload.size();
    payload.resize(start + static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - start)));
    if (auto read = read_exactly(stream, std::span<char>(payload).subspan(start), deadline, false,
                                 abandon_idle);
        !read) {
      return std::unexpected(read.error());
    }
  }
  auto message = parse_message(payload);
  if (!message) return make_error("message is not valid UTF-8");
  return std::move(*message);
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
