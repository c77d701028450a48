#include "common/platform/path_text.hpp"

#include "common/text/utf8.hpp"

namespace vrel {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_text(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

std::optional<std::string> path_to_text_exact(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace vrel
