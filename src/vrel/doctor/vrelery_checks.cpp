// The stale-perch and spool-capacity checks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/fs/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/types/info_json.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/doctor/checks.hpp"
#include "vrel/liveness.hpp"

namespace vrel {
namespace {

constexpr std::uint64_t kMaxSpoolMessages = 100;
constexpr std::uint64_t kMaxSpoolChars = 512000;

// Characters / 1024 without decimals, an exact half rounded to the even neighbour.
std::string kilobytes(std::uint64_t chars) {
  const double kb = static_cast<double>(chars) * 0.0009765625;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::nearbyint(kb));
  return buffer;
}

}  // namespace

std::vector<HealthCheck> check_stale_perches(bool fix) {
  return check_stale_perches(vrelery_dir(), fix);
}

std::vector<HealthCheck> check_stale_perches(const fs::path& vrelery, bool fix) {
  auto entries = read_directory(vrelery);
  if (!entries) {
    return {{"stale perches", "could not read vrelery directory", CheckLevel::Warn}};
  }
  std::vector<HealthCheck> findings;
  std::uint32_t active = 0;
  std::uint32_t stale = 0;
  for (const auto& entry : *entries) {
    // A symbolic link is not a perch: the fix must not remove a ready marker elsewhere.
    if (!is_plain_dir(entry.path)) continue;
    const fs::path ready = entry.path / kReadyMarker;
    if (!path_exists(ready)) continue;
    if (any_recorded_process_alive(read_info(entry.path))) {
      ++active;
      continue;
    }
    ++stale;
    std::string detail = "stale (pid + parent_pid dead)";
    if (fix) {
      (void)remove_file(ready);
      detail = "stale -- removed ready file";
    }
    findings.push_back({"perch:" + entry.name, std::move(detail), CheckLevel::Warn});
  }
  if (stale == 0) {
    findings.push_back({"stale perches", std::to_string(active) + " active, 0 stale", CheckLevel::Pass});
  }
  return findings;
}

std::vector<HealthCheck> check_spool_capacity() { return check_spool_capacity(vrelery_dir()); }

std::vector<HealthCheck> check_spool_capacity(const fs::path& vrelery) {
  std::vector<HealthCheck> findings;
  auto entries = read_directory(vrelery);
  if (!entries) return findings;
  for (const auto& entry : *entries) {
    // Opening the spool may create it: never through a symbolic link, never under a name that
    // did not convert exactly.
    if (!entry.exact_name || !is_plain_dir(entry.path)) continue;
    const auto stats = spool_stats(entry.name, vrelery);
    if (!stats) continue;
    const auto messages = static_cast<std::uint64_t>(stats->messages);
    const auto chars = static_cast<std::uint64_t>(stats->body_chars);
    if (messages > kMaxSpoolMessages || chars > kMaxSpoolChars) {
      findings.push_back({"spool:" + entry.name,
                          std::to_string(messages) + " messages, " + kilobytes(chars) +
                              "KB -- consider draining",
                          CheckLevel::Warn});
    }
  }
  if (findings.empty()) {
    findings.push_back({"spool capacity", "all spools within limits", CheckLevel::Pass});
  }
  return findings;
}

}  // namespace vrel
