// FIFOs standing where the home holds ordinary files, and a time bound for work that could block
// on one (POSIX only).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace vrel::test {

// Makes a FIFO at `path`; a failure fails the test.
void make_fifo(const std::filesystem::path& path);

// Runs `work` on another thread and waits up to `limit` for it. When it is still running then,
// each FIFO is opened for writing and for reading and closed again, over and over (which ends an
// open, a read or a write blocked on it), the work is waited for, and the answer is false.
bool finishes_within(const std::function<void()>& work, std::chrono::seconds limit,
                     const std::vector<std::filesystem::path>& fifos);

}  // namespace vrel::test
