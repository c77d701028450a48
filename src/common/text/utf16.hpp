// UTF-8 <-> UTF-16 conversion. Windows speaks UTF-16 at its system calls; everything inside the
// library is UTF-8. The conversion itself is portable (and tested everywhere); the platform
// files wrap it for wchar_t.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// UTF-8 to UTF-16; invalid UTF-8 is first decoded lossily (each bad sequence becomes U+FFFD).
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; no value when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view utf16);

// UTF-16 to UTF-8; each unpaired surrogate code unit becomes one U+FFFD, everything else is
// kept, so a name with one bad unit stays recognisable.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

}  // namespace vrel
