#include "vrel/hook/agent_name.hpp"

#include "common/platform/path_text.hpp"

namespace vrel {
namespace {

constexpr std::size_t kMaxBaseLength = 40;
constexpr int kLastSuffix = 999;

}  // namespace

std::string agent_id_base(std::string_view folder_name) {
  std::string base;
  bool pending_dash = false;
  for (char c : folder_name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !base.empty()) base += '-';
      pending_dash = false;
      base += c;
    } else {
      pending_dash = true;  // every other byte, also each byte of a non-ASCII character
    }
  }
  if (base.size() > kMaxBaseLength) base.resize(kMaxBaseLength);
  while (!base.empty() && base.back() == '-') base.pop_back();
  return base.empty() ? "agent" : base;
}

Result<std::string> derive_agent_id(std::string_view folder_name, const IdentifierTaken& taken) {
  const std::string base = agent_id_base(folder_name);
  if (!taken(base)) return base;
  for (int suffix = 2; suffix <= kLastSuffix; ++suffix) {
    std::string candidate = base + "-" + std::to_string(suffix);
    if (!taken(candidate)) return candidate;
  }
  return make_error("no free agent identifier from " + base + " to " + base + "-" +
                    std::to_string(kLastSuffix));
}

Result<std::string> derive_agent_id_for_dir(const std::filesystem::path& dir,
                                            const IdentifierTaken& taken) {
  std::filesystem::path normal = dir.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return derive_agent_id(path_to_text(normal.filename()), taken);
}

}  // namespace vrel
