// The names of the files and directories of the home layout that several modules touch.
#pragma once

#include <array>
#include <string_view>

namespace vrel {

// The directories of the home, in the order the doctor's layout check looks for them; a first
// join creates them all.
inline constexpr std::array<std::string_view, 5> kLayoutDirs{"vrelery", "psyches/tracked", "pulses",
                                                             "status", "logs_latest"};

// In the vrelery directory:
inline constexpr std::string_view kRegistryFile = ".registry";
inline constexpr std::string_view kSessionCacheFile = ".session-cache";
// In a perch:
inline constexpr std::string_view kInfoFile = "info.json";
inline constexpr std::string_view kReadyMarker = "ready";
inline constexpr std::string_view kIdleReadyMarker = ".idle-ready";
inline constexpr std::string_view kHasMessagesMarker = ".has-messages";
inline constexpr std::string_view kPoisonMarker = "poison";
inline constexpr std::string_view kInboxDir = "inbox";
inline constexpr std::string_view kSpoolFile = "spool.db";

}  // namespace vrel
