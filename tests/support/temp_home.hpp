// Test fixture support: a fresh temporary home directory for each test.
//
// TempHome makes a unique directory under the system's temporary directory, points ZUT_HOME at
// it for the life of the object and removes it (and restores ZUT_HOME) afterwards. CTest runs
// every test case in its own process, so changing the environment here touches no other test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace vrel::test {

namespace fs = std::filesystem;

// A new empty directory under the system's temporary directory.
fs::path make_temp_dir(const std::string& prefix = "vrel-test-");

// Why no symbolic link can be made in `dir` (MinGW-w64's C++ library does not implement them on
// Windows), or nothing when one can. Tests of how links are handled skip with this reason.
std::optional<std::string> symlinks_unavailable(const fs::path& dir);

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& path() const { return home_; }
  fs::path vrelery() const { return home_ / "vrelery"; }

 private:
  fs::path home_;
  ScopedEnv env_;
};

// A gtest fixture holding a TempHome.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

// Writes a whole file, creating parent directories.
void write_text(const fs::path& path, const std::string& text);

// Reads a whole file ("" when missing).
std::string read_text(const fs::path& path);

}  // namespace vrel::test
