// The registry check: probes every agent registered for direct delivery.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/doctor/checks.hpp"

namespace vrel {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};

HealthCheck registry_finding(std::string detail, CheckLevel level) {
  return {"registry", std::move(detail), level};
}

}  // namespace

HealthCheck check_registry(bool fix) { return check_registry(vrelery_dir(), fix); }

HealthCheck check_registry(const fs::path& vrelery, bool fix) {
  const fs::path file = vrelery / kRegistryFile;
  if (!path_exists(file)) {
    return registry_finding("no registry database (normal if never used TCP)", CheckLevel::Pass);
  }
  // Read whole and closed before any probe or purge.
  auto listing = read_registry_entries(file);
  if (!listing) {
    return registry_finding("cannot open registry: " + listing.error().message, CheckLevel::Fail);
  }
  if (!*listing) return registry_finding("empty registry (no agents table)", CheckLevel::Pass);
  const std::vector<RegistryEntry>& agents = **listing;

  if (agents.empty()) return registry_finding("no entries", CheckLevel::Pass);

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const auto& agent : agents) {
    const bool alive = process_alive(agent.pid);
    const bool answers = probe_address(agent.address, kProbeTimeout);
    if (alive && answers) {
      ++healthy;
    } else {
      ++stale;
    }
  }
  if (stale == 0) {
    return registry_finding(std::to_string(healthy) + " entries, all healthy", CheckLevel::Pass);
  }
  std::string detail = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (fix) {
    (void)registry_prune_dead(vrelery);
    detail += " -- cleaned";
  }
  return registry_finding(std::move(detail), CheckLevel::Warn);
}

}  // namespace vrel
