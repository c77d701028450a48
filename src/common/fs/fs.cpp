#include "common/fs/fs.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/platform/os_error.hpp"
#include "common/text/utf8.hpp"

namespace vrel {
namespace {

Error error_from(const std::error_code& ec, const fs::path& path) {
  return os_error("", ec, path_to_text(path));
}

}  // namespace

bool path_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

Status make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    // Another process may have created it between our test and our mkdir.
    if (is_dir(path)) return {};
    return std::unexpected(error_from(ec, path));
  }
  return {};
}

namespace {

// Hands each entry's full path to `visit`, in the order the system reports them.
template <class Visit>
Status visit_directory(const fs::path& dir, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(error_from(ec, dir));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    visit(it->path());
  }
  return {};
}

}  // namespace

Result<std::vector<DirEntry>> read_directory(const fs::path& dir) {
  std::vector<DirEntry> entries;
  auto read = visit_directory(dir, [&](const fs::path& p) {
    entries.push_back(DirEntry{p, path_to_text(p.filename())});
  });
  if (!read) return std::unexpected(read.error());
  return entries;
}

Result<std::vector<std::string>> read_directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  auto read = visit_directory(dir, [&](const fs::path& p) {
    names.push_back(path_to_text(p.filename()));
  });
  if (!read) return std::unexpected(read.error());
  return names;
}

std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path_to_text(path.filename());
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Result<std::string> read_text_file(const fs::path& path) {
  if (is_dir(path)) return make_error("is a directory: " + path_to_text(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot open " + path_to_text(path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error("cannot read " + path_to_text(path));
  if (!is_valid_utf8(bytes)) return make_error("not valid UTF-8: " + path_to_text(path));
  return bytes;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return make_error("cannot create " + path_to_text(path));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return make_error("cannot write " + path_to_text(path));
  return {};
}

Status replace_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(stamp) + "-" + std::to_string(counter++);
  if (auto written = write_file(temp, bytes); !written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return written;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);  // replaces an existing target atomically
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(error_from(ec, path));
  }
  return {};
}

Status remove_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(error_from(ec, path));
  if (st.type() == fs::file_type::directory) return make_error("is a directory: " + path_to_text(path));
  if (!fs::remove(path, ec)) {
    return std::unexpected(ec ? error_from(ec, path) : Error{"no such file: " + path_to_text(path)});
  }
  return {};
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(error_from(ec, path));
  return {};
}

}  // namespace vrel
