// Puts copies of the stand-in program on a private search path for one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace vrel::test {

// The stand-in program built next to the tests.
inline std::filesystem::path fake_git_program() { return VREL_FAKE_GIT; }

// While alive: PATH holds only a fresh directory with copies of the stand-in under `names`,
// and every variable the test sets through `set` gets its old value back afterwards.
class FakePath {
 public:
  explicit FakePath(const std::vector<std::string>& names = {"git", "hostname"})
      : dir_(make_temp_dir("vrel-fake-bin-")) {
    if (const char* old = std::getenv("PATH")) previous_path_ = old;
    const auto suffix = fake_git_program().extension();  // ".exe" on Windows
    for (const auto& name : names) {
      std::filesystem::copy_file(fake_git_program(), dir_ / (name + suffix.string()));
    }
    set_env("PATH", dir_.string());
  }
  ~FakePath() {
    set_env("PATH", previous_path_);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    set_env(name, value);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> previous_path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vrel::test
