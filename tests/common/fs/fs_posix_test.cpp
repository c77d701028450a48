// The file-system primitives facing FIFOs, devices and names that are not UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/fs/fs.hpp"
#include "support/fifo.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
using namespace std::chrono_literals;

class FsPosixTest : public ::testing::Test {
 protected:
  fs::path dir = vrel::test::make_temp_dir();
  ~FsPosixTest() override { fs::remove_all(dir); }
};

TEST_F(FsPosixTest, SpecialFilesAreUnreadableAndNeverWaitedOn) {
  vrel::test::make_fifo(dir / "fifo");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  for (const char* name : {"fifo", "link-to-fifo", "link-to-zero"}) {
    SCOPED_TRACE(name);
    bool read = true;
    EXPECT_TRUE(vrel::test::finishes_within([&] { read = read_text_file(dir / name).has_value(); },
                                            10s, {dir / "fifo"}));
    EXPECT_FALSE(read);
  }
}

TEST_F(FsPosixTest, AFifoIsNoMarker) {
  vrel::test::make_fifo(dir / "fifo");
  bool written = true;
  EXPECT_TRUE(vrel::test::finishes_within([&] { written = write_marker(dir / "fifo").has_value(); },
                                          10s, {dir / "fifo"}));
  EXPECT_FALSE(written);
  EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
}

TEST_F(FsPosixTest, AppendingNeverWaitsOnAFifoAndWritesOnlyRegularFiles) {
  vrel::test::make_fifo(dir / "fifo");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink("/dev/null", dir / "link-to-null");
  fs::create_directories(dir / "directory");
  for (const char* name : {"fifo", "link-to-fifo", "link-to-null", "directory"}) {
    SCOPED_TRACE(name);
    bool written = true;
    EXPECT_TRUE(vrel::test::finishes_within(
        [&] { written = append_file(dir / name, "line\n").has_value(); }, 10s, {dir / "fifo"}));
    EXPECT_FALSE(written);
  }
  EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
  ASSERT_TRUE(append_file(dir / "file", "one\n"));
  ASSERT_TRUE(append_file(dir / "file", "two\n"));
  EXPECT_EQ(vrel::test::read_text(dir / "file"), "one\ntwo\n");
}

TEST_F(FsPosixTest, ListingTellsWhetherANameConvertedExactly) {
  fs::create_directories(dir / "al\xFFice");
  fs::create_directories(dir / "b\xC3\xA9");
  auto entries = read_directory(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& entry : *entries) {
    const bool bad = entry.path.filename() == "al\xFFice";
    EXPECT_EQ(entry.exact_name, !bad) << entry.name;
    EXPECT_EQ(entry.name, bad ? "al\xEF\xBF\xBDice" : "b\xC3\xA9");
  }
}

}  // namespace
