#include "vrel/hook/shell_quote.hpp"

namespace vrel {
namespace {

bool is_plain_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_+:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string posix_shell_quote(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) plain = plain && is_plain_shell_char(c);
  if (plain) return std::string(text);
  // Inside single quotes nothing is special; a single quote itself ends the quoted part, is
  // written escaped, and a new quoted part begins.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace vrel
