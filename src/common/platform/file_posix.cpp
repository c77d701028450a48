#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/bounded_read.hpp"
#include "common/platform/file.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/path_text.hpp"

namespace vrel {
namespace {

// Owns a descriptor for the length of one call.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ != -1) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd != -1 || errno != EINTR) return fd;
  }
}

}  // namespace

FileKind file_kind_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == -1) return FileKind::Missing;
  if (S_ISLNK(info.st_mode)) return FileKind::Link;
  if (S_ISDIR(info.st_mode)) return FileKind::Directory;
  if (S_ISREG(info.st_mode)) return FileKind::Regular;
  return FileKind::Other;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto too_large = [&] {
    return make_error("file larger than " + std::to_string(max_bytes) +
                      " bytes: " + path_to_text(path));
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const Descriptor file(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() == -1) return std::unexpected(os_error("open", errno, path_to_text(path)));
  struct stat info {};
  if (::fstat(file.get(), &info) == -1) {
    return std::unexpected(os_error("open", errno, path_to_text(path)));
  }
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file: " + path_to_text(path));
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();
  auto bytes = native::read_bounded(
      static_cast<std::size_t>(info.st_size), max_bytes,
      [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        for (;;) {
          const ssize_t got = ::read(file.get(), buffer, size);
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) return std::unexpected(os_error("read", errno, path_to_text(path)));
        }
      });
  if (bytes && bytes->size() > max_bytes) return too_large();
  return bytes;
}

Status write_empty_file_no_follow(const std::filesystem::path& path) {
  const std::string where = path_to_text(path);
  // O_NOFOLLOW: a link at the path fails (ELOOP) instead of truncating its target. O_NONBLOCK:
  // a FIFO without a reader fails instead of waiting. No O_TRUNC until the type is known.
  const Descriptor file(open_retrying(
      path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.get() == -1) return std::unexpected(os_error("create", errno, where));
  struct stat info {};
  if (::fstat(file.get(), &info) == -1) return std::unexpected(os_error("create", errno, where));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file: " + where);
  if (info.st_size != 0 && ::ftruncate(file.get(), 0) == -1) {
    return std::unexpected(os_error("truncate", errno, where));
  }
  return {};
}

namespace {

Status write_all(int fd, std::string_view bytes, const std::string& where) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write", errno, where));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string where = path_to_text(path);
  // O_EXCL: anything at the path, a dangling link included, fails the open.
  const Descriptor file(open_retrying(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.get() == -1) return std::unexpected(os_error("create", errno, where));
  auto written = write_all(file.get(), bytes, where);
  if (!written) ::unlink(path.c_str());  // ours: the open above created it
  return written;
}

Status append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string where = path_to_text(path);
  // O_NONBLOCK: a FIFO without a reader fails instead of waiting; one with a reader opens and is
  // then refused by its type.
  const Descriptor file(open_retrying(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.get() == -1) return std::unexpected(os_error("open", errno, where));
  struct stat info {};
  if (::fstat(file.get(), &info) == -1) return std::unexpected(os_error("open", errno, where));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file: " + where);
  return write_all(file.get(), bytes, where);
}

Status remove_tree_no_follow(const std::filesystem::path& dir) {
  // The standard library's removal looks at each entry without following links and removes a
  // link itself.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return std::unexpected(os_error("remove", ec, path_to_text(dir)));
  return {};
}

}  // namespace vrel
