// The registry ".registry" in the vrelery directory: for agents that listen for direct delivery,
// their address and process identifier. This library only reads and deletes rows.
//
// Every function opens ".registry" (creating the database and its `agents` table when missing,
// never the vrelery directory itself), does its work and closes the connection. Lookups never
// report errors (any failure gives no value); removals give the database error unchanged.
//
// The doctor, which must not create anything, opens an existing ".registry" directly with
// sqlite::open_database (common/sqlite/sqlite.hpp) and reads "SELECT id, address, pid FROM
// agents" with Statement::column_text / column_uint32.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/error.hpp"

namespace vrel {

// The registered address text of the agent, or no value (no row, or any failure).
std::optional<std::string> registry_address(std::string_view id,
                                            const std::filesystem::path& vrelery);
// The registered process identifier, or no value (no row, a value that is not an integer in
// 0..4294967295, or any failure).
std::optional<std::uint32_t> registry_pid(std::string_view id,
                                          const std::filesystem::path& vrelery);
// Success whether or not a row existed.
Status registry_remove(std::string_view id, const std::filesystem::path& vrelery);
// Deletes every row whose process is not alive; rows whose pid cannot be read are left alone.
// All rows are read before the first delete; the first failing delete ends it with its error.
Status registry_prune_dead(const std::filesystem::path& vrelery);

}  // namespace vrel
