// Which family of operating system this build runs on, for the few portable rules that differ
// by platform (such as where the per-user default home lies).
#pragma once

namespace vrel {

enum class OsFamily { Posix, Windows };

OsFamily os_family();

}  // namespace vrel
