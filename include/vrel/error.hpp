// Error values and fatal errors shared by every module.
//
// An operation that can fail without that being fatal returns Result<T> (or Status): either its
// value or an Error carrying a message text. A fatal error abandons the operation: it is thrown as
// FatalError, whose text is a fixed message, ": ", then the system's description. The operations
// never catch it; the command front end and the check executable report it.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vrel {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FatalError with the text "<fixed>: <description>".
[[noreturn]] void throw_fatal(std::string_view fixed, std::string_view description);

}  // namespace vrel
