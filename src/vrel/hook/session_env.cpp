#include "vrel/hook/session_env.hpp"

#include "common/fs/fs.hpp"
#include "vrel/hook/shell_quote.hpp"

namespace vrel {
namespace {

bool is_shell_variable_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> export_line(std::string_view name, std::string_view value) {
  if (!is_shell_variable_name(name)) {
    return make_error("not a shell variable name: " + std::string(name));
  }
  // A line break would end the line in the middle of the value for anyone reading the file
  // line by line, and a NUL cannot be passed in the environment at all.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return make_error("the value of " + std::string(name) + " holds a NUL or a line break");
  }
  return "export " + std::string(name) + "=" + posix_shell_quote(value) + "\n";
}

Status export_agent_env(const EnvLookup& env, std::string_view id, bool live) {
  const EnvValue file = env("CLAUDE_ENV_FILE");
  if (!file) {
    if (file.error() == EnvMissing::Absent) return {};
    return make_error("CLAUDE_ENV_FILE: " + describe(file.error()));
  }
  if (file->empty()) return {};
  auto vrel_line = export_line("VREL", id);
  if (!vrel_line) return std::unexpected(vrel_line.error());
  auto live_line = export_line("LIVE", live ? "1" : "0");
  if (!live_line) return std::unexpected(live_line.error());
  // One write, so that the two lines land together.
  return append_file(path_from_utf8(*file), *vrel_line + *live_line);
}

}  // namespace vrel
