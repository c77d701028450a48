// Reading the stdio transport's input one line at a time, with a bound on the length of a line.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace vrel::mcp {

enum class LineRead { Line, TooLong, End };

// Reads the next line into `line`, without its line feed and without a carriage return before
// it. A line longer than `max_bytes` is read to its end and dropped (TooLong, `line` empty), so
// that one huge message costs no more memory than the bound. The last line counts even without
// a line feed. End: the input is exhausted and nothing was read.
LineRead read_line(std::istream& in, std::string& line, std::size_t max_bytes);

}  // namespace vrel::mcp
