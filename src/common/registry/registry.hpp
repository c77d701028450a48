// The registry ".registry" in the vrelery directory: for agents that listen for direct delivery,
// their address and process identifier. A listening agent writes its own row and removes it
// again; the other operations only read and delete rows.
//
// Every function opens ".registry" (creating the database and its `agents` table when missing,
// never the vrelery directory itself), does its work and closes the connection. Lookups never
// report errors (any failure gives no value); removals give the database error unchanged.
// The module owns the table's schema; `read_registry_entries` gives the doctor a read-only
// listing that changes nothing in the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/error.hpp"

namespace vrel {

// The statement that creates the `agents` table.
extern const std::string_view kRegistrySchema;

// One registered agent as a lookup sees it.
struct RegistryLookup {
  std::string address;
  std::optional<std::uint32_t> pid;  // no value when the stored pid is not in 0..4294967295
};

// One row of the table as the doctor lists it.
struct RegistryEntry {
  std::string id;
  std::string address;
  std::uint32_t pid;
};

// The address and pid of the agent in one open of the database, or no value (no row, or any
// failure).
std::optional<RegistryLookup> registry_lookup(std::string_view id,
                                              const std::filesystem::path& vrelery);

// The registered address text of the agent, or no value (no row, or any failure).
std::optional<std::string> registry_address(std::string_view id,
                                            const std::filesystem::path& vrelery);
// The registered process identifier, or no value (no row, a value that is not an integer in
// 0..4294967295, or any failure).
std::optional<std::uint32_t> registry_pid(std::string_view id,
                                          const std::filesystem::path& vrelery);
// Records a listening agent, replacing any row the identifier already has. `started` is free
// text that nothing reads back.
Status registry_register(std::string_view id, std::string_view address, std::uint32_t pid,
                         std::string_view started, const std::filesystem::path& vrelery);

// Deletes the agent's row only while it still holds this address and pid, so that a listener
// that was replaced never removes its successor's row. Success whether or not a row matched.
Status registry_remove_own(std::string_view id, std::string_view address, std::uint32_t pid,
                           const std::filesystem::path& vrelery);

// Success whether or not a row existed.
Status registry_remove(std::string_view id, const std::filesystem::path& vrelery);
// Deletes every row whose process is not alive; rows whose pid cannot be read are left alone.
// All rows are read before the first delete; the first failing delete ends it with its error.
Status registry_prune_dead(const std::filesystem::path& vrelery);

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

// The registry kept open for many lookups by a long-lived process (an MCP server sending
// message after message), instead of one open per lookup: opened at the first lookup, and again
// when ".registry" was removed or replaced. Lookups as registry_lookup. Used by one thread at a
// time.
class RegistryReader {
 public:
  explicit RegistryReader(std::filesystem::path vrelery);
  ~RegistryReader();
  RegistryReader(const RegistryReader&) = delete;
  RegistryReader& operator=(const RegistryReader&) = delete;

  std::optional<RegistryLookup> lookup(std::string_view id);

 private:
  bool open();
  void close();

  std::filesystem::path vrelery_;
  std::filesystem::path file_;  // ".registry" in it
  std::unique_ptr<sqlite::Connection> db_;
  std::unique_ptr<sqlite::Statement> select_;
  struct Opened;
  std::unique_ptr<Opened> opened_;  // the file the connection has open
};

// Opens an existing ".registry" as it is (no journal mode, busy timeout or schema, so nothing in
// the file changes) and reads every row whose id and address are text and whose pid is in
// 0..4294967295. The error is the open's; no value when there is no `agents` table to read.
Result<std::optional<std::vector<RegistryEntry>>> read_registry_entries(
    const std::filesystem::path& registry_file);

}  // namespace vrel
