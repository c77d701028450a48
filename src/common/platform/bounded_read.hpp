// The read loop shared by the platform file readers: a buffer sized for the file's length and
// grown only when the file turns out longer, so a small file never costs a buffer of the limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "vrel/error.hpp"

namespace vrel::native {

// Reads with `read_some(buffer, size)`, which gives the bytes read (0 at the end) or an error,
// until the end or until one byte past `max_bytes` has arrived, so a file that grew since its
// length `expected` was taken is still seen to be too large.
template <class ReadSome>
Result<std::string> read_bounded(std::size_t expected, std::size_t max_bytes, ReadSome read_some) {
  std::string bytes;
  // One byte more than expected: reading it (or the end) shows whether the file grew.
  bytes.resize(std::min(expected, max_bytes) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) break;
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    auto got = read_some(bytes.data() + filled, bytes.size() - filled);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace vrel::native
