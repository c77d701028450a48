// The registry check: probes every agent registered for direct delivery.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fs/fs.hpp"
#include "common/platform/process.hpp"
#include "common/protocol/protocol.hpp"
#include "common/registry/registry.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/doctor/checks.hpp"

namespace vrel {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};

struct RegisteredAgent {
  std::string id;
  std::string address;
  std::uint32_t pid;
};

HealthCheck registry_finding(std::string detail, CheckLevel level) {
  return {"registry", std::move(detail), level};
}

}  // namespace

HealthCheck check_registry(bool fix) {
  const fs::path vrelery = vrelery_dir();
  const fs::path file = vrelery / ".registry";
  if (!path_exists(file)) {
    return registry_finding("no registry database (normal if never used TCP)", CheckLevel::Pass);
  }

  std::vector<RegisteredAgent> agents;
  {
    // Opened as it is: no journal mode, busy timeout or schema, so the doctor never changes it.
    auto db = sqlite::open_database(file);
    if (!db) {
      return registry_finding("cannot open registry: " + db.error().message, CheckLevel::Fail);
    }
    auto query = db->prepare("SELECT id, address, pid FROM agents");
    if (!query) return registry_finding("empty registry (no agents table)", CheckLevel::Pass);
    for (;;) {
      auto row = query->step();
      if (!row || !*row) break;
      auto id = query->column_text(0);
      auto address = query->column_text(1);
      auto pid = query->column_uint32(2);
      if (id && address && pid) agents.push_back({std::move(*id), std::move(*address), *pid});
    }
  }  // statement and connection closed here, before any probe or purge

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
