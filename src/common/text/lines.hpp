// Splitting text into lines and joining texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// Lines end at "\n", and a "\r" right before it goes with it; text after the last "\n" is a
// last line when it is not empty (kept as it stands). No empty line follows a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// The items with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace vrel
