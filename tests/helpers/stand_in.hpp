// The test child program's second role: a stand-in for "git" and "hostname" (see stand_in.cpp).
#pragma once

#include <optional>
#include <string>

// "GIT" or "HOSTNAME" when the program was started under that name, else nothing.
std::optional<std::string> stand_in_name(const char* argv0);

// Behaves as the stand-in called `name`; gives the exit status.
int run_stand_in(const std::string& name, int argc, char** argv);
