#include "common/registry/registry.hpp"

#include <utility>
#include <vector>

#include "common/platform/process.hpp"
#include "common/sqlite/sqlite.hpp"

namespace vrel {
namespace {

constexpr std::string_view kCreateTable = R"(CREATE TABLE IF NOT EXISTS agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        ))";

constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, pid FROM agents";

Result<sqlite::Connection> open_registry(const std::filesystem::path& vrelery) {
  auto db = sqlite::open_database(vrelery / ".registry");
  if (!db) return std::unexpected(db.error());
  if (auto shared = sqlite::share_between_processes(*db); !shared) {
    return std::unexpected(shared.error());
  }
  if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
  return db;
}

// Positions a lookup for `id` on its first row; no value when there is none or anything fails.
template <class Read>
auto lookup(std::string_view sql, std::string_view id, const std::filesystem::path& vrelery,
            Read read) -> decltype(read(std::declval<sqlite::Statement&>())) {
  auto db = open_registry(vrelery);
  if (!db) return std::nullopt;
  auto stmt = db->prepare(sql);
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return read(*stmt);
}

Status delete_row(sqlite::Connection& db, std::string_view id) {
  auto stmt = db.prepare(kDelete);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, id); !bound) return std::unexpected(bound.error());
  if (auto done = stmt->step(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::optional<std::string> registry_address(std::string_view id,
                                            const std::filesystem::path& vrelery) {
  return lookup(kSelectAddress, id, vrelery,
                [](sqlite::Statement& stmt) { return stmt.column_text(0); });
}

std::optional<std::uint32_t> registry_pid(std::string_view id,
                                          const std::filesystem::path& vrelery) {
  return lookup(kSelectPid, id, vrelery,
                [](sqlite::Statement& stmt) { return stmt.column_uint32(0); });
}

Status registry_remove(std::string_view id, const std::filesystem::path& vrelery) {
  auto db = open_registry(vrelery);
  if (!db) return std::unexpected(db.error());
  return delete_row(*db, id);
}

Status registry_prune_dead(const std::filesystem::path& vrelery) {
  auto db = open_registry(vrelery);
  if (!db) return std::unexpected(db.error());

  // Every row is read, and the query finished, before the first delete, so deleting never
  // disturbs the scan.
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  {
    auto stmt = db->prepare(kSelectAll);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = stmt->column_text(0);
      auto pid = stmt->column_uint32(1);
      if (!id || !pid) continue;  // unreadable rows are left in place
      rows.emplace_back(std::move(*id), *pid);
    }
  }
  for (const auto& [id, pid] : rows) {
    if (process_alive(pid)) continue;
    if (auto removed = delete_row(*db, id); !removed) return removed;
  }
  return {};
}

}  // namespace vrel
