// Directory notification and advisory file locks against real files and threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/platform/dir_watch.hpp"
#include "common/platform/file_lock.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DirWatchTest : public vrel::test::HomeTest {
 protected:
  fs::path dir = home.path();
};

TEST_F(DirWatchTest, TheWatchedFileWakesAndOtherFilesDoNot) {
  auto watch = DirWatch::open(dir, ".has-messages");
  ASSERT_TRUE(watch) << watch.error().message;

  test::write_text(dir / "spool.db-wal", "noise");
  test::write_text(dir / "other", "noise");
  EXPECT_EQ(watch->wait(100ms), WatchWake::TimedOut);

  // Written before the wait: still seen by it.
  test::write_text(dir / ".has-messages", "");
  EXPECT_EQ(watch->wait(30s), WatchWake::Changed);
  EXPECT_EQ(watch->wait(50ms), WatchWake::TimedOut);

  // Truncating an existing marker counts too.
  test::write_text(dir / ".has-messages", "");
  EXPECT_EQ(watch->wait(30s), WatchWake::Changed);
}

TEST_F(DirWatchTest, WakeFromAnotherThreadEndsTheWait) {
  auto watch = DirWatch::open(dir, "x");
  ASSERT_TRUE(watch);
  std::thread waker([&watch] { watch->wake(); });
  EXPECT_EQ(watch->wait(60s), WatchWake::Woken);
  waker.join();
}

TEST_F(DirWatchTest, AMissingDirectoryIsAnError) {
  auto watch = DirWatch::open(dir / "missing", "x");
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error().message.find("missing"), std::string::npos) << watch.error().message;
}

TEST_F(DirWatchTest, AFileLockExcludesASecondHolderUntilReleased) {
  const fs::path lock_file = dir / "cache.lock";
  {
    auto first = FileLock::acquire(lock_file, 1s);
    ASSERT_TRUE(first) << first.error().message;
    auto second = FileLock::acquire(lock_file, 50ms);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("timed out"), std::string::npos)
        << second.error().message;
  }
  EXPECT_TRUE(FileLock::acquire(lock_file, 1s));
}

}  // namespace
