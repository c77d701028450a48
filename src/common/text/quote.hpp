// Outside text (an identifier, a path, a method name, a key read from a file) as a message shows
// it: on one line, and with nothing hidden.
//
// Every message is one line on standard error or in a protocol answer, so a control character
// quoted into it must not end that line early or move the cursor. Escaped are the control
// characters C0, DEL and C1 ("\n", "\r" and "\t" by those names, the others as "\x1B" or
// "\u0085"), the invisible and formatting characters (zero-width space, direction overrides, ...:
// "\u200B", "\U000E0001"), which would hide or reorder what the message shows, and bytes that are
// not UTF-8 ("\xFF"). Everything else, the backslash included, is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace vrel {

// The text with the characters above escaped.
std::string escape_for_message(std::string_view text);

// The escaped text between double quotes: "text".
std::string quote_for_message(std::string_view text);

}  // namespace vrel
