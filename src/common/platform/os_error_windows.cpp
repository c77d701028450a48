#include <windows.h>

#include "common/platform/os_error.hpp"
#include "common/platform/wide.hpp"

namespace vrel {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = narrow_lossy(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in ".\r\n"; the shape "what: why (where)" wants the bare sentence.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(static_cast<DWORD>(code));
  return text;
}

// The standard library reports Win32 codes in the system category and C runtime codes in the
// generic one.
std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category()) return os_error_text(code.value());
  return code.message();
}

}  // namespace vrel
