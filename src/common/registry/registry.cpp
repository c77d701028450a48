#include "common/registry/registry.hpp"

#include <utility>
#include <vector>

#include "common/base/layout_names.hpp"
#include "common/platform/file_identity.hpp"
#include "common/platform/process.hpp"
#include "common/sqlite/sqlite.hpp"

namespace vrel {

const std::string_view kRegistrySchema = R"(CREATE TABLE IF NOT EXISTS agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        ))";

namespace {

constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, pid FROM agents";
constexpr std::string_view kSelectAddressAndPid = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kSelectEntries = "SELECT id, address, pid FROM agents";
constexpr std::string_view kInsertOrReplace =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteOwn =
    "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";

Result<sqlite::Connection> open_registry(const std::filesystem::path& vrelery) {
  auto db = sqlite::open_database(vrelery / kRegistryFile);
  if (!db) return std::unexpected(db.error());
  if (auto shared = sqlite::share_between_processes(*db); !shared) {
    return std::unexpected(shared.error());
  }
  // Created only when missing: on every later open the statement would be a no-op that still
  // costs a parse and a schema lock.
  if (!db->has_table("agents")) {
    if (auto created = db->exec(kRegistrySchema); !created) return std::unexpected(created.error());
  }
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

// Opens the registry and runs one statement that changes rows, once `bind` has set its
// parameters.
template <class Bind>
Status change_rows(std::string_view sql, const std::filesystem::path& vrelery, Bind bind) {
  auto db = open_registry(vrelery);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind(*stmt); !bound) return bound;
  if (auto done = stmt->step(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

Status registry_register(std::string_view id, std::string_view address, std::uint32_t pid,
                         std::string_view started, const std::filesystem::path& vrelery) {
  return change_rows(kInsertOrReplace, vrelery, [&](sqlite::Statement& stmt) -> Status {
    if (auto bound = stmt.bind_text(1, id); !bound) return bound;
    if (auto bound = stmt.bind_text(2, address); !bound) return bound;
    if (auto bound = stmt.bind_int64(3, pid); !bound) return bound;
    return stmt.bind_text(4, started);
  });
}

Status registry_remove_own(std::string_view id, std::string_view address, std::uint32_t pid,
                           const std::filesystem::path& vrelery) {
  return change_rows(kDeleteOwn, vrelery, [&](sqlite::Statement& stmt) -> Status {
    if (auto bound = stmt.bind_text(1, id); !bound) return bound;
    if (auto bound = stmt.bind_text(2, address); !bound) return bound;
    return stmt.bind_int64(3, pid);
  });
}

std::optional<RegistryLookup> registry_lookup(std::string_view id,
                                              const std::filesystem::path& vrelery) {
  return lookup(kSelectAddressAndPid, id, vrelery,
                [](sqlite::Statement& stmt) -> std::optional<RegistryLookup> {
                  auto address = stmt.column_text(0);
                  if (!address) return std::nullopt;
                  return RegistryLookup{std::move(*address), stmt.column_uint32(1)};
                });
}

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

Result<std::optional<std::vector<RegistryEntry>>> read_registry_entries(
    const std::filesystem::path& registry_file) {
  auto db = sqlite::open_database(registry_file);
  if (!db) return std::unexpected(db.error());
  auto query = db->prepare(kSelectEntries);
  if (!query) return std::optional<std::vector<RegistryEntry>>();  // no agents table
  std::vector<RegistryEntry> entries;
  for (;;) {
    auto row = query->step();
    if (!row || !*row) break;
    auto id = query->column_text(0);
    auto address = query->column_text(1);
    auto pid = query->column_uint32(2);
    if (id && address && pid) entries.push_back({std::move(*id), std::move(*address), *pid});
  }
  return std::optional<std::vector<RegistryEntry>>(std::move(entries));
}

struct RegistryReader::Opened {
  FileIdentity file;
};

RegistryReader::RegistryReader(std::filesystem::path vrelery)
    : vrelery_(std::move(vrelery)), file_(vrelery_ / kRegistryFile) {}

// The statement goes before the connection it was prepared on.
RegistryReader::~RegistryReader() { close(); }

void RegistryReader::close() {
  select_.reset();
  db_.reset();
  opened_.reset();
}

bool RegistryReader::open() {
  auto db = open_registry(vrelery_);
  if (!db) return false;
  auto select = db->prepare(kSelectAddressAndPid);
  if (!select) return false;
  // Taken after the open, which creates the file when missing.
  const auto identity = file_identity(file_);
  if (!identity) return false;
  db_ = std::make_unique<sqlite::Connection>(std::move(*db));
  select_ = std::make_unique<sqlite::Statement>(std::move(*select));
  opened_ = std::make_unique<Opened>(Opened{*identity});
  return true;
}

std::optional<RegistryLookup> RegistryReader::lookup(std::string_view id) {
  if (opened_ && file_identity(file_) != opened_->file) close();
  if (!opened_ && !open()) return std::nullopt;
  // Reset when done, so that no finished read keeps an old snapshot of the registry.
  struct Reset {
    sqlite::Statement& stmt;
    ~Reset() { stmt.reset(); }
  } reset{*select_};
  if (!select_->bind_text(1, id)) return std::nullopt;
  auto row = select_->step();
  if (!row || !*row) return std::nullopt;
  auto address = select_->column_text(0);
  if (!address) return std::nullopt;
  return RegistryLookup{std::move(*address), select_->column_uint32(1)};
}

}  // namespace vrel
