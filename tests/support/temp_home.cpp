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

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

TempHome::TempHome() : home_(make_temp_dir("vrel-home-")) {
  if (const char* old = std::getenv("ZUT_HOME")) previous_ = old;
  set_env("ZUT_HOME", home_.string());
}

TempHome::~TempHome() {
  set_env("ZUT_HOME", previous_);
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

}  // namespace vrel::test
