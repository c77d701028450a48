#include "common/platform/os_error.hpp"

#include "common/text/quote.hpp"

namespace vrel {
namespace {

Error shaped(std::string_view what, std::string why, std::string_view where) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += why;
  if (!where.empty()) {
    text += " (";
    text += escape_for_message(where);  // a path or an address from outside: kept on one line
    text += ')';
  }
  return Error{std::move(text)};
}

}  // namespace

Error os_error(std::string_view what, int code, std::string_view where) {
  return shaped(what, os_error_text(code), where);
}

Error os_error(std::string_view what, const std::error_code& code, std::string_view where) {
  return shaped(what, os_error_text(code), where);
}

}  // namespace vrel
