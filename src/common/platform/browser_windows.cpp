#include <windows.h>

#include <shellapi.h>

#include <cstdint>

#include "common/platform/browser.hpp"
#include "common/platform/wide.hpp"

namespace vrel {

Status open_in_browser(const std::string& url) {
  const HINSTANCE done =
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 mean success; the others are error codes.
  if (reinterpret_cast<std::intptr_t>(done) <= 32) {
    return make_error("cannot open the browser (ShellExecuteW gave " +
                      std::to_string(reinterpret_cast<std::intptr_t>(done)) + ")");
  }
  return {};
}

}  // namespace vrel
