#include "vrel/hook/host_session.hpp"

#include <charconv>
#include <string_view>

#include "common/platform/process.hpp"

namespace vrel {
namespace {

std::optional<std::uint32_t> pid_from_text(std::string_view text) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

bool reads_prompt_stream(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--input-format=stream-json") return true;
    if (args[i] == "--input-format" && i + 1 < args.size() && args[i + 1] == "stream-json") {
      return true;
    }
  }
  return false;
}

bool is_headless(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-p" || args[i] == "--print") return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> host_process_id(const EnvLookup& env) {
  if (const EnvValue claude_pid = env("CLAUDE_PID"); claude_pid) {
    if (const auto pid = pid_from_text(*claude_pid)) return pid;
  }
  const auto shell = parent_process_id(current_process_id());
  if (!shell) return std::nullopt;
  const auto host = parent_process_id(*shell);
  if (host && *host != 0) return host;
  return shell;
}

HostMode host_mode(const std::optional<std::string>& entry_point,
                   const std::optional<std::vector<std::string>>& host_arguments) {
  if (entry_point == "cli") return HostMode::Interactive;
  if (!host_arguments) return HostMode::Unknown;
  if (!is_headless(*host_arguments)) return HostMode::Interactive;
  return reads_prompt_stream(*host_arguments) ? HostMode::HeldOpen : HostMode::OneShot;
}

HostMode current_host_mode(const EnvLookup& env) {
  const EnvValue entry = env("CLAUDE_CODE_ENTRYPOINT");
  const std::optional<std::string> entry_point =
      entry ? std::optional<std::string>(*entry) : std::nullopt;
  if (entry_point == "cli") return HostMode::Interactive;
  const auto pid = host_process_id(env);
  return host_mode(entry_point, pid ? process_arguments(*pid) : std::nullopt);
}

}  // namespace vrel
