// The layout, environment and wrapper pid-file checks.
#include <charconv>
#include <cstdint>
#include <string>

#include "common/fs/fs.hpp"
#include "common/platform/env.hpp"
#include "common/platform/process.hpp"
#include "common/text/lines.hpp"
#include "common/text/utf8.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/doctor/checks.hpp"

namespace vrel {
namespace {

// A decimal number 0..4294967295 with at most one leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::string_view kPidPrefix = ".psyche-wrapper-";
constexpr std::string_view kPidSuffix = ".pid";

}  // namespace

HealthCheck check_layout() {
  const fs::path home = home_dir();
  std::vector<std::string> missing;
  for (const std::string_view sub : kLayoutDirs) {
    if (!path_exists(home / path_from_utf8(sub))) missing.emplace_back(sub);
  }
  if (missing.empty()) {
    return {"zut layout", "all subdirectories present at " + path_to_text(home), CheckLevel::Pass};
  }
  return {"zut layout", "missing: " + join(missing, ", "), CheckLevel::Fail};
}

HealthCheck check_env_vars() {
  std::vector<std::string> missing;
  if (!env_text("VREL")) missing.emplace_back("$VREL");
  if (!env_text("LIVE")) missing.emplace_back("$LIVE");
  if (missing.empty()) return {"env vars", "$VREL and $LIVE both set", CheckLevel::Pass};
  return {"env vars",
          "missing: " + join(missing, ", ") +
              " (restart Claude Code to re-run the SessionStart hook)",
          CheckLevel::Warn};
}

std::vector<HealthCheck> check_pid_files(bool fix) {
  std::vector<HealthCheck> findings;
  auto entries = read_directory(status_dir());
  if (!entries) return findings;
  std::uint32_t alive = 0;
  std::uint32_t dead = 0;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.starts_with(kPidPrefix) || !name.ends_with(kPidSuffix)) continue;
    const auto text = read_text_file(entry.path);
    if (!text) continue;
    const auto pid = parse_pid(trim_unicode(*text));
    if (!pid) continue;
    if (process_alive(*pid)) {
      ++alive;
      continue;
    }
    ++dead;
    std::string detail = "dead pid " + std::to_string(*pid);
    if (fix) {
      (void)remove_file(entry.path);
      detail += " -- removed";
    }
    findings.push_back({"pid:" + name, std::move(detail), CheckLevel::Warn});
  }
  if (dead == 0) {
    findings.push_back(
        {"pid files", std::to_string(alive) + " wrapper pid files, all alive", CheckLevel::Pass});
  }
  return findings;
}

}  // namespace vrel
