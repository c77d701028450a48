// The databases `vrel mcp` keeps open between tool calls: the spools it reads and writes (its
// own agent's, and those of the agents it sends to) and the registry it asks for listening
// addresses. Opening and closing a database per call (a checkpoint, file creations and
// deletions each time) would cost several times the call's own work.
//
// A spool connection serves one call at a time: a call that finds it taken (by a long inbox
// wait) does its work the one-shot way, as a command would. At most kMaxKeptSpools spools stay
// open; the one used longest ago is closed first. On Windows, where an open file cannot be
// removed, the spools of the agents it sends to are not kept (see for_sending). Nothing is opened (nor the home directory
// looked for) before the first call that needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "vrel/send_connections.hpp"

namespace vrel::mcp {

inline constexpr std::size_t kMaxKeptSpools = 16;

class KeptConnections {
 public:
  KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // The kept connection to one agent's spool, for one call; given back when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Spool& spool() const { return *spool_; }

   private:
    friend class KeptConnections;
    Lease(KeptConnections& owner, std::string id, Spool& spool);
    KeptConnections* owner_;
    std::string id_;
    Spool* spool_;
  };

  // The kept connection to `id`'s spool (opened now when it is not open), or nothing when
  // another call is using it or it cannot be opened: the caller then opens its own, which
  // reports any error. Throws what finding the home directory throws.
  std::optional<Lease> lease(std::string_view id, PerchCreation creation);

  // What the send path uses: the kept registry and spools.
  const SendConnections& for_sending() const { return sending_; }

 private:
  void release(const std::string& id);
  void make_room();

  std::mutex mutex_;
  std::optional<SpoolConnections> spools_;  // from the first lease on
  std::map<std::string, std::uint64_t, std::less<>> last_use_;  // open spools: when last leased
  std::set<std::string, std::less<>> in_use_;  // leased to a call now
  std::uint64_t uses_ = 0;
  std::mutex registry_mutex_;
  std::optional<RegistryReader> registry_;  // from the first lookup on
  SendConnections sending_;
};

}  // namespace vrel::mcp
