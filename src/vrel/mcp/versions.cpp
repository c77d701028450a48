#include "vrel/mcp/versions.hpp"

namespace vrel::mcp {

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

namespace {

// The version whose rules apply: the negotiated one, else the newest.
std::string_view in_force(std::string_view version) {
  return version.empty() ? std::string_view(kProtocolVersions.front()) : version;
}

}  // namespace

bool allows_batches(std::string_view version) { return in_force(version) == "2025-03-26"; }

bool allows_error_without_id(std::string_view version) {
  return in_force(version) == "2025-11-25";
}

bool has_output_schemas(std::string_view version) {
  const std::string_view v = in_force(version);
  return v == "2025-11-25" || v == "2025-06-18";
}

}  // namespace vrel::mcp
