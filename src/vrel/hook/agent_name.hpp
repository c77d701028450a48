// An agent identifier made from the name of a project folder, for a session that names none.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vrel/error.hpp"

namespace vrel {

// Tells whether an identifier already belongs to a live agent.
using IdentifierTaken = std::function<bool(std::string_view id)>;

// The folder name in lower case, with every run of characters other than ASCII letters and
// digits turned into one "-", no "-" at either end, at most 40 characters; "agent" when nothing
// is left. Always a valid agent identifier.
std::string agent_id_base(std::string_view folder_name);

// The base of the folder name when it is not taken, else the first of base-2, base-3, ... that
// is not. After base-999 the error says no identifier is free.
Result<std::string> derive_agent_id(std::string_view folder_name, const IdentifierTaken& taken);

// As derive_agent_id, for the last component of a working directory (a trailing separator is
// ignored).
Result<std::string> derive_agent_id_for_dir(const std::filesystem::path& dir,
                                            const IdentifierTaken& taken);

}  // namespace vrel
