// System error codes as text, and errors in the one shape the library uses:
// "what failed: why (path or address)".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "vrel/error.hpp"

namespace vrel {

// The system's description of an error code: errno on POSIX, a GetLastError() or
// WSAGetLastError() value on Windows (in UTF-8, without trailing period or line break).
// Safe to call from any thread.
std::string os_error_text(int code);

// The description of an error code that a standard library call reported.
std::string os_error_text(const std::error_code& code);

// "what: why (where)"; without `where` just "what: why", and without `what` "why (where)".
// `where` is escaped for a message (text/quote.hpp), so the error stays one line.
Error os_error(std::string_view what, int code, std::string_view where = {});
Error os_error(std::string_view what, const std::error_code& code, std::string_view where = {});

}  // namespace vrel
