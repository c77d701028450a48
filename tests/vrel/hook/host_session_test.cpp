// How a hook tells its host's mode and process from the host's environment and command line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "vrel/hook/host_session.hpp"

namespace {

using namespace vrel;
using Args = std::optional<std::vector<std::string>>;

TEST(HostMode, FromTheEntryPointAndTheHostsArguments) {
  struct Case {
    std::optional<std::string> entry_point;
    Args args;
    HostMode mode;
  };
  const Case cases[] = {
      {"cli", std::nullopt, HostMode::Interactive},
      {"cli", Args{{"claude", "-p", "hi"}}, HostMode::Interactive},
      {"sdk-cli", Args{{"claude", "-p", "hi", "--output-format", "stream-json"}}, HostMode::OneShot},
      {"sdk-cli", Args{{"claude", "--print", "hi"}}, HostMode::OneShot},
      {"sdk-cli", Args{{"claude", "-p", "--input-format", "stream-json"}}, HostMode::HeldOpen},
      {"sdk-cli", Args{{"claude", "-p", "--input-format=stream-json"}}, HostMode::HeldOpen},
      // "-p" as the program's own name or as a value of another option's end does not count.
      {"sdk-cli", Args{{"-p"}}, HostMode::Interactive},
      {"sdk-cli", Args{{"claude", "-p", "--input-format", "text"}}, HostMode::OneShot},
      {std::nullopt, Args{{"claude", "--resume", "abc"}}, HostMode::Interactive},
      {"sdk-cli", std::nullopt, HostMode::Unknown},
      {std::nullopt, std::nullopt, HostMode::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_mode(c.entry_point, c.args), c.mode)
        << c.entry_point.value_or("(none)") << " " << (c.args ? c.args->size() : 0);
  }
}

TEST(HostProcess, ClaudePidWhenItHoldsAProcessIdElseTheParentsParent) {
  auto env_with = [](std::optional<std::string> value) {
    return [value](const std::string& name) -> EnvValue {
      if (name == "CLAUDE_PID" && value) return *value;
      return std::unexpected(EnvMissing::Absent);
    };
  };
  EXPECT_EQ(host_process_id(env_with("4242")), 4242u);
  const auto shell = parent_process_id(current_process_id());
  ASSERT_TRUE(shell);
  const auto grandparent = parent_process_id(*shell);
  const auto expected = grandparent && *grandparent != 0 ? grandparent : shell;
  for (const char* bad : {"", "0", "12x", "-5", "99999999999"}) {
    EXPECT_EQ(host_process_id(env_with(bad)), expected) << bad;
  }
  EXPECT_EQ(host_process_id(env_with(std::nullopt)), expected);
}

}  // namespace
