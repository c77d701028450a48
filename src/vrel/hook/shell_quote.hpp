// Text written into POSIX shell command lines: the host runs hook commands with bash (Git Bash on
// Windows) and sources its session environment file with it.
#pragma once

#include <string>
#include <string_view>

namespace vrel {

// The text as one shell word that the shell reads back unchanged: left bare when it holds only
// letters, digits and "_+:,./-", otherwise enclosed in single
// quotes, each single quote in it written as '\''. The empty text becomes ''.
std::string posix_shell_quote(std::string_view text);

}  // namespace vrel
