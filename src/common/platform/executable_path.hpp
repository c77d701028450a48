// Where the running program's file lies.
#pragma once

#include <filesystem>

#include "vrel/error.hpp"

namespace vrel {

// The absolute path of the executable file of the calling process, links resolved where the
// system resolves them (/proc/self/exe on Linux). The error carries the system's description.
Result<std::filesystem::path> executable_path();

}  // namespace vrel
