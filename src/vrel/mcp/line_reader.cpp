#include "vrel/mcp/line_reader.hpp"

#include <streambuf>

namespace vrel::mcp {

LineRead read_line(std::istream& in, std::string& line, std::size_t max_bytes) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return LineRead::End;
  using Traits = std::streambuf::traits_type;
  bool any = false;
  bool too_long = false;
  for (;;) {
    const auto c = buffer->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) {
      in.setstate(std::ios::eofbit);
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    const char ch = Traits::to_char_type(c);
    if (ch == '\n') break;
    if (too_long) continue;
    if (line.size() == max_bytes) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(ch);
  }
  if (too_long) return LineRead::TooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineRead::Line;
}

}  // namespace vrel::mcp
