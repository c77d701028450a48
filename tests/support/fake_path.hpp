// Puts copies of the stand-in program on a private search path for one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace vrel::test {

// The test child program, which acts as the stand-in when copied under the name "git" or
// "hostname".
inline std::filesystem::path fake_git_program() { return VREL_TEST_CHILD_PATH; }

// While alive: PATH holds only a fresh directory with copies of the stand-in under `names`,
// and every variable the test sets through `set` gets its old value back afterwards.
class FakePath {
 public:
  explicit FakePath(const std::vector<std::string>& names = {"git", "hostname"})
      : dir_(make_temp_dir("vrel-fake-bin-")) {
    const auto suffix = fake_git_program().extension();  // ".exe" on Windows
    for (const auto& name : names) {
      std::filesystem::copy_file(fake_git_program(), dir_ / (name + suffix.string()));
    }
    env_.set("PATH", dir_.string());
  }
  ~FakePath() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  void set(const std::string& name, const std::optional<std::string>& value) {
    env_.set(name, value);
  }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;  // declared last: PATH and the other variables come back before dir_ goes
};

}  // namespace vrel::test
