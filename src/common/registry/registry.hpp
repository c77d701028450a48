// The registry ".registry" in the vrelery directory: for agents that listen for direct delivery,
// their address and process identifier. This library only reads and deletes rows.
//
// Lookups never report errors (any failure gives no value); removals give the database error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/error.hpp"

namespace vrel {

std::optional<std::string> registry_address(std::string_view id,
                                            const std::filesystem::path& vrelery);
std::optional<std::uint32_t> registry_pid(std::string_view id,
                                          const std::filesystem::path& vrelery);
// Success whether or not a row existed.
Status registry_remove(std::string_view id, const std::filesystem::path& vrelery);
// Deletes every row whose process is not alive.
Status registry_prune_dead(const std::filesystem::path& vrelery);

}  // namespace vrel
