#include "vrel/mcp/kept_connections.hpp"

#include <utility>

#include "common/platform/os_family.hpp"
#include "common/vrelery/home.hpp"

namespace vrel::mcp {

KeptConnections::KeptConnections() {
  sending_.lookup = [this](std::string_view target) {
    std::lock_guard lock(registry_mutex_);
    if (!registry_) registry_.emplace(vrelery_dir());
    return registry_->lookup(target);
  };
  sending_.enqueue = [this](std::string_view target, std::string_view sender,
                            std::string_view body) -> Status {
    // Windows cannot remove a file that is open, so a spool kept open here would stop `vrel stop`
    // from removing its agent's perch: there, sends open the target's spool for one call only.
    auto kept = os_family() == OsFamily::Windows ? std::nullopt
                                                  : lease(target, PerchCreation::IfMissing);
    if (!kept) return spool_enqueue(target, sender, body, vrelery_dir());
    auto stored = kept->spool().enqueue(sender, body);
    if (!stored) return std::unexpected(stored.error());
    return {};
  };
}

KeptConnections::Lease::Lease(KeptConnections& owner, std::string id, Spool& spool)
    : owner_(&owner), id_(std::move(id)), spool_(&spool) {}

KeptConnections::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(std::move(other.id_)),
      spool_(other.spool_) {}

KeptConnections::Lease::~Lease() {
  if (owner_ != nullptr) owner_->release(id_);
}

std::optional<KeptConnections::Lease> KeptConnections::lease(std::string_view id,
                                                             PerchCreation creation) {
  std::lock_guard lock(mutex_);
  if (in_use_.contains(id)) return std::nullopt;
  if (!spools_) spools_.emplace(vrelery_dir());
  if (!last_use_.contains(id)) make_room();
  auto spool = spools_->get(id, creation);
  if (!spool) {
    last_use_.erase(std::string(id));
    return std::nullopt;
  }
  last_use_.insert_or_assign(std::string(id), ++uses_);
  in_use_.insert(std::string(id));
  return Lease(*this, std::string(id), **spool);
}

void KeptConnections::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  in_use_.erase(id);
}

// Closes the spool used longest ago among those no call is using, when the kept ones are at
// their bound.
void KeptConnections::make_room() {
  if (last_use_.size() < kMaxKeptSpools) return;
  auto oldest = last_use_.end();
  for (auto it = last_use_.begin(); it != last_use_.end(); ++it) {
    if (in_use_.contains(it->first)) continue;
    if (oldest == last_use_.end() || it->second < oldest->second) oldest = it;
  }
  if (oldest == last_use_.end()) return;
  spools_->forget(oldest->first);
  last_use_.erase(oldest);
}

}  // namespace vrel::mcp
