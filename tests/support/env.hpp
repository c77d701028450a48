// Environment variables for the life of one test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/env.hpp"

namespace vrel::test {

// Sets (or, with no value, removes) variables; every variable it touched gets its old value
// back when it is destroyed, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets or removes a variable for the rest of the test process (CTest runs every case in a
// process of its own).
void set_env(const std::string& name, const std::optional<std::string>& value);

// An environment made of a table, for the functions that take an EnvLookup; names not in it are
// absent. "\xFF" stands for a value that is not valid Unicode.
EnvLookup env_table(std::map<std::string, std::string> values);

}  // namespace vrel::test
