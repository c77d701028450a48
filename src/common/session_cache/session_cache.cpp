#include "common/session_cache/session_cache.hpp"

#include <functional>
#include <string>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/file_lock.hpp"
#include "common/text/lines.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

constexpr std::string_view kLockSuffix = ".lock";

// Runs `change` on the cache's lines under the lock and writes the result when it differs. A
// cache that cannot be read counts as empty when `missing_is_empty`, else it is left alone.
Status rewrite(const std::function<void(std::vector<std::string>&)>& change,
               bool missing_is_empty) {
  const fs::path cache = session_cache_path();
  // Nothing to change in a cache that does not exist, and no lock file made for it: a put that
  // creates the file meanwhile simply comes after us.
  if (!missing_is_empty && !path_exists(cache)) return {};
  fs::path lock_file = cache;
  lock_file += std::string(kLockSuffix);
  auto lock = FileLock::acquire(lock_file, kSessionCacheLockTimeout);
  if (!lock) return std::unexpected(lock.error());

  const auto text = read_text_file(cache);
  if (!text && !missing_is_empty) return {};
  std::vector<std::string> lines;
  if (text) {
    for (const auto line : split_lines(*text)) lines.emplace_back(line);
  }
  change(lines);
  std::string rewritten;
  for (const auto& line : lines) {
    rewritten += line;
    rewritten += '\n';
  }
  if (text && rewritten == *text) return {};
  return replace_file(cache, rewritten);
}

}  // namespace

Status put_session_cache_line(std::string_view session, std::string_view id) {
  if (session.find_first_of("\t\r\n") != std::string_view::npos) {
    return make_error("a session identifier must not hold a tab or a line break");
  }
  std::string prefix(session);
  prefix += '\t';
  const std::string line = prefix + std::string(id);
  return rewrite(
      [&](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& old) { return old.starts_with(prefix); });
        lines.push_back(line);
      },
      true);
}

Status drop_session_cache_lines(std::string_view id) {
  std::string suffix = "\t";
  suffix += id;
  return rewrite(
      [&](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& line) { return line.ends_with(suffix); });
      },
      false);
}

Result<std::optional<std::string>> session_cache_agent(std::string_view session) {
  const fs::path cache = session_cache_path();
  if (!path_exists(cache)) return std::nullopt;
  const auto text = read_text_file(cache);
  if (!text) return std::unexpected(text.error());
  std::string prefix(session);
  prefix += '\t';
  for (const auto line : split_lines(*text)) {
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
  }
  return std::nullopt;
}

Status drop_session_cache_session(std::string_view session) {
  std::string prefix(session);
  prefix += '\t';
  return rewrite(
      [&](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
      },
      false);
}

Status remove_session_cache() {
  const fs::path cache = session_cache_path();
  if (!path_exists(cache)) return {};  // as in rewrite: no lock file for a missing cache
  fs::path lock_file = cache;
  lock_file += std::string(kLockSuffix);
  auto lock = FileLock::acquire(lock_file, kSessionCacheLockTimeout);
  if (!lock) return std::unexpected(lock.error());
  if (!path_exists(cache)) return {};
  return remove_file(cache);
}

}  // namespace vrel
