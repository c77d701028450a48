#include "common/platform/child.hpp"

#include <utility>

namespace vrel {
namespace {

// The quoting that CommandLineToArgvW and the C runtime undo: inside quotes, a run of
// backslashes is literal unless a quote follows it, in which case each backslash must be
// doubled and the quote escaped with one more.
void append_quoted(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');  // the closing quote must not be escaped
  line += '"';
}

}  // namespace

Child::Child(Child&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      process_(std::exchange(other.process_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      input_(std::move(other.input_)),
      exited_(std::exchange(other.exited_, false)),
      running_(std::exchange(other.running_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
    process_ = std::exchange(other.process_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    input_ = std::move(other.input_);
    exited_ = std::exchange(other.exited_, false);
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

Child::~Child() { release(); }

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // The program name is split by simpler rules (no escapes), and never holds a quote.
  if (program.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (const auto& arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace vrel
