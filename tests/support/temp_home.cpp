#include "support/temp_home.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace vrel::test {

fs::path make_temp_dir(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (;;) {
    const auto name = prefix + std::to_string(rd()) + "-" + std::to_string(counter++);
    fs::path dir = fs::temp_directory_path() / name;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
  }
}

TempHome::TempHome() : home_(make_temp_dir("vrel-home-")) {
  env_.set("ZUT_HOME", home_.string());
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(home_, ec);
}

void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::string> symlinks_unavailable(const fs::path& dir) {
  const fs::path probe = dir / ".link-probe";
  std::error_code ec;
  fs::create_symlink(dir / ".link-probe-target", probe, ec);
  if (ec) return "cannot create a symbolic link here: " + ec.message();
  fs::remove(probe, ec);
  return std::nullopt;
}

}  // namespace vrel::test
