#include "common/fs/fs.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>

#include "common/platform/file.hpp"
#include "common/platform/os_error.hpp"
#include "common/text/utf8.hpp"

namespace vrel {
namespace {

Error error_from(const std::error_code& ec, const fs::path& path) {
  return os_error("", ec, path_to_text(path));
}

// Opens the file for writing in `mode` (truncating or appending), creating it when missing.
Status write_bytes(const fs::path& path, std::string_view bytes, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  if (!out) return make_error("cannot create " + path_to_text(path));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return make_error("cannot write " + path_to_text(path));
  return {};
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

bool is_plain_dir(const fs::path& path) {
  return file_kind_no_follow(path) == FileKind::Directory;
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

Result<bool> make_dirs_below(const fs::path& base, const fs::path& relative) {
  fs::path dir = base;
  for (const fs::path& component : relative) {
    dir /= component;
    FileKind kind = file_kind_no_follow(dir);
    if (kind == FileKind::Missing) {
      std::error_code ec;
      fs::create_directory(dir, ec);
      // Another process may have made it meanwhile: what counts is what is there now.
      kind = file_kind_no_follow(dir);
      if (kind == FileKind::Missing && ec) return std::unexpected(error_from(ec, dir));
    }
    if (kind == FileKind::Link) return false;
    if (kind != FileKind::Directory) {
      return make_error("not a directory: " + path_to_text(dir));
    }
  }
  return true;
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
    const fs::path name = p.filename();
    auto exact = path_to_text_exact(name);
    const bool exact_name = exact.has_value();
    entries.push_back(DirEntry{p, exact ? std::move(*exact) : path_to_text(name), exact_name});
  });
  if (!read) return std::unexpected(read.error());
  return entries;
}

Result<std::vector<std::string>> read_directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  auto read = visit_directory(dir, [&](const fs::path& p) {
    if (auto exact = path_to_text_exact(p.filename())) names.push_back(std::move(*exact));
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
  auto bytes = read_regular_file(path, kMaxSmallFileBytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return make_error("not valid UTF-8: " + path_to_text(path));
  return bytes;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  return write_bytes(path, bytes, std::ios::trunc);
}

Status append_file(const fs::path& path, std::string_view bytes) {
  return append_to_regular_file(path, bytes);
}

Status write_marker(const fs::path& path) { return write_empty_file_no_follow(path); }

Status replace_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(stamp) + "-" + std::to_string(counter++);
  if (auto written = write_new_file(temp, bytes); !written) return written;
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
  if (!is_plain_dir(path)) return make_error("not a directory: " + path_to_text(path));
  return remove_tree_no_follow(path);
}

}  // namespace vrel
