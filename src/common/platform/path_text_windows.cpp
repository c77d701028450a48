#include "common/platform/path_text.hpp"

#include "common/platform/wide.hpp"

namespace vrel {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(widen(text));
}

// Converted per code unit: a name with one unpaired surrogate keeps all its other characters.
std::string path_to_text(const std::filesystem::path& path) { return narrow_lossy(path.native()); }

std::optional<std::string> path_to_text_exact(const std::filesystem::path& path) {
  return narrow_strict(path.native());
}

}  // namespace vrel
