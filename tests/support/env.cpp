#include "support/env.hpp"

#include <gtest/gtest.h>

#include "common/platform/env.hpp"

namespace vrel::test {

EnvLookup env_table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> EnvValue {
    auto it = values.find(name);
    if (it == values.end()) return std::unexpected(EnvMissing::Absent);
    if (it->second == "\xFF") return std::unexpected(EnvMissing::NotUnicode);
    return it->second;
  };
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  auto done = set_env_text(name, value);
  EXPECT_TRUE(done) << done.error().message;
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  auto old = env_text(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(*old) : std::nullopt);
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
}

}  // namespace vrel::test
