// The file-system primitives, with the semantics the operations rely on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <system_error>

#include "common/fs/fs.hpp"
#include "common/platform/file.hpp"
#include "common/platform/path_text.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;

class FsTest : public ::testing::Test {
 protected:
  fs::path dir = vrel::test::make_temp_dir();
  ~FsTest() override { fs::remove_all(dir); }
};

TEST(Extension, FollowsTheLastComponentRules) {
  const struct {
    const char* name;
    std::optional<std::string> ext;
  } cases[] = {
      {"a.msg", "msg"},   {"a.MSG", "MSG"},      {".msg", std::nullopt},
      {"a.b.msg", "msg"}, {"noext", std::nullopt}, {"a.", ""},
      {"..", std::nullopt}, {"dir.d/file", std::nullopt}, {".a.msg", "msg"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_of(fs::path(c.name)), c.ext) << c.name;
}

TEST_F(FsTest, ExistsFollowsLinksAndIsFalseOnErrors) {
  vrel::test::write_text(dir / "file", "x");
  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_TRUE(path_exists(dir));
  EXPECT_FALSE(path_exists(dir / "file" / "below"));  // not a directory
  EXPECT_TRUE(is_dir(dir));
  EXPECT_FALSE(is_dir(dir / "file"));

  std::error_code ec;
  fs::create_symlink(dir / "missing", dir / "dangling", ec);
  if (ec) {
    // The MinGW-w64 C++ library does not implement symbolic links on Windows.
    GTEST_SKIP() << "links not checked: cannot create a symbolic link here: " << ec.message();
  }
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(path_exists(dir / "link"));
  EXPECT_FALSE(path_exists(dir / "dangling"));
}

TEST_F(FsTest, NamesThatAreNotUnicodeKeepTheirOtherCharacters) {
  // "a", one unit that is no text (an invalid byte on POSIX, an unpaired surrogate on
  // Windows), "b".
  const auto bad = static_cast<fs::path::value_type>(sizeof(fs::path::value_type) == 1 ? 0xFF
                                                                                       : 0xD800);
  const fs::path name(fs::path::string_type{'a', bad, 'b'});
  EXPECT_EQ(path_to_text(name), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(path_to_text(dir / name).ends_with("a\xEF\xBF\xBD" "b"));

  std::ofstream(dir / name) << "x";
  if (!fs::exists(dir / name)) {
    GTEST_SKIP() << "the listing is not checked: this file system cannot hold a name that is "
                    "not Unicode";
  }
  auto entries = read_directory(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(entries->front().path, dir / name);
}

TEST_F(FsTest, ReadTextFileRequiresUtf8) {
  vrel::test::write_text(dir / "good", "h\xC3\xA9");
  vrel::test::write_text(dir / "bad", "h\xE9");
  EXPECT_EQ(read_text_file(dir / "good").value(), "h\xC3\xA9");
  EXPECT_FALSE(read_text_file(dir / "bad").has_value());
  EXPECT_FALSE(read_text_file(dir / "missing").has_value());
  EXPECT_FALSE(read_text_file(dir).has_value());
}

TEST_F(FsTest, DirectoryListingAndRemoval) {
  vrel::test::write_text(dir / "one", "1");
  fs::create_directories(dir / "sub" / "deep");
  vrel::test::write_text(dir / "sub" / "deep" / "f", "");
  auto entries = read_directory(dir);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.path, dir / e.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "sub"}));
  EXPECT_FALSE(read_directory(dir / "nope").has_value());

  EXPECT_FALSE(remove_file(dir / "sub").has_value());  // a directory is not a file
  EXPECT_FALSE(remove_file(dir / "nope").has_value());
  EXPECT_TRUE(remove_file(dir / "one").has_value());
  EXPECT_TRUE(remove_tree(dir / "sub").has_value());
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST_F(FsTest, MakeDirsSucceedsWhenPresentAndFailsUnderAFile) {
  EXPECT_TRUE(make_dirs(dir / "a" / "b").has_value());
  EXPECT_TRUE(make_dirs(dir / "a" / "b").has_value());
  vrel::test::write_text(dir / "f", "");
  EXPECT_FALSE(make_dirs(dir / "f" / "x").has_value());
}

TEST_F(FsTest, WriteTruncatesAndReplaceLeavesNoTemporaryFile) {
  ASSERT_TRUE(write_file(dir / "w", "long content"));
  ASSERT_TRUE(write_file(dir / "w", "short"));
  EXPECT_EQ(vrel::test::read_text(dir / "w"), "short");
  ASSERT_TRUE(replace_file(dir / "w", "new"));
  EXPECT_EQ(vrel::test::read_text(dir / "w"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(write_file(dir / "missing" / "w", "x").has_value());
}

TEST_F(FsTest, ReadTextFileTakesSmallRegularFilesWhole) {
  using vrel::test::write_text;
  const struct {
    const char* name;
    std::size_t size;
    bool readable;
  } cases[] = {
      {"empty", 0, true},
      {"small", 33, true},
      {"at-limit", kMaxSmallFileBytes, true},
      {"over-limit", kMaxSmallFileBytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, 'a');
    if (!content.empty()) content.back() = 'z';
    write_text(dir / c.name, content);
    const auto read = read_text_file(dir / c.name);
    ASSERT_EQ(read.has_value(), c.readable);
    if (read) {
      EXPECT_TRUE(*read == content);
    }
  }
}

TEST_F(FsTest, ReadTextFileFollowsALinkToARegularFile) {
  if (const auto why = vrel::test::symlinks_unavailable(dir)) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  vrel::test::write_text(dir / "file", "content");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  EXPECT_EQ(read_text_file(dir / "link-to-file").value_or(""), "content");
}

TEST_F(FsTest, AFileLongerThanItsReportedSizeIsReadWholeOrRefusedAtTheLimit) {
  // Files under /proc report a size of 0 yet have content: the reader may not trust the size.
  const fs::path status = "/proc/self/status";
  if (!fs::is_regular_file(status)) GTEST_SKIP() << "no /proc file system here";
  const auto whole = read_regular_file(status, kMaxSmallFileBytes);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
  EXPECT_NE(whole->find("\nPid:"), std::string::npos);
  const auto limited = read_regular_file(status, 8);
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message.find("larger than 8 bytes"), std::string::npos);
}

TEST_F(FsTest, MarkersAreNeverWrittenThroughALink) {
  if (const auto why = vrel::test::symlinks_unavailable(dir)) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  using vrel::test::read_text;
  using vrel::test::write_text;
  write_text(dir / "outside", "keep me");
  fs::create_symlink(dir / "outside", dir / "linked-marker");
  fs::create_symlink(dir / "nowhere", dir / "dangling-marker");
  write_text(dir / "old-marker", "old");
  fs::create_directories(dir / "dir-marker");

  EXPECT_FALSE(write_marker(dir / "linked-marker"));
  EXPECT_FALSE(write_marker(dir / "dangling-marker"));
  EXPECT_FALSE(write_marker(dir / "dir-marker"));
  EXPECT_EQ(read_text(dir / "outside"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  ASSERT_TRUE(write_marker(dir / "old-marker"));
  EXPECT_EQ(fs::file_size(dir / "old-marker"), 0u);
  ASSERT_TRUE(write_marker(dir / "new-marker"));
  EXPECT_EQ(fs::file_size(dir / "new-marker"), 0u);
}

TEST_F(FsTest, ReplacingAFileReplacesALinkInsteadOfWritingThroughIt) {
  if (const auto why = vrel::test::symlinks_unavailable(dir)) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  vrel::test::write_text(dir / "outside", "keep me");
  fs::create_symlink(dir / "outside", dir / "linked");
  ASSERT_TRUE(replace_file(dir / "linked", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(vrel::test::read_text(dir / "linked"), "new");
  EXPECT_EQ(vrel::test::read_text(dir / "outside"), "keep me");

  // A new file is made only where nothing is, a link that leads nowhere included.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(write_new_file(dir / "dangling", "x"));
  EXPECT_FALSE(write_new_file(dir / "outside", "x"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(vrel::test::read_text(dir / "outside"), "keep me");
  ASSERT_TRUE(write_new_file(dir / "fresh", "x"));
  EXPECT_EQ(vrel::test::read_text(dir / "fresh"), "x");
}

TEST_F(FsTest, DirectoriesAreMadeBelowABaseButNeverThroughALink) {
  ASSERT_EQ(make_dirs_below(dir, "a/b/c"), true);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_EQ(make_dirs_below(dir, "a/b"), true);
  vrel::test::write_text(dir / "file", "");
  EXPECT_FALSE(make_dirs_below(dir, "file/x"));

  if (const auto why = vrel::test::symlinks_unavailable(dir)) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "linked");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* path : {"linked", "linked/sub", "dangling", "dangling/sub"}) {
    SCOPED_TRACE(path);
    const auto made = make_dirs_below(dir, path);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_FALSE(*made);
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(FsTest, OnlyAPlainDirectoryIsATreeToRemove) {
  if (const auto why = vrel::test::symlinks_unavailable(dir)) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  using vrel::test::write_text;
  fs::create_directories(dir / "elsewhere");
  write_text(dir / "elsewhere" / "ready", "");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  write_text(dir / "plain", "data");

  EXPECT_TRUE(is_plain_dir(dir / "elsewhere"));
  EXPECT_FALSE(is_plain_dir(dir / "linked"));
  EXPECT_FALSE(is_plain_dir(dir / "plain"));
  EXPECT_FALSE(remove_tree(dir / "linked"));
  EXPECT_FALSE(remove_tree(dir / "plain"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "ready"));
  EXPECT_TRUE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(vrel::test::read_text(dir / "plain"), "data");
}

TEST_F(FsTest, ATreeIsRemovedWholeWithNestedAndReadOnlyEntries) {
  using vrel::test::write_text;
  const fs::path tree = dir / "perch";
  write_text(tree / "info.json", "{}");
  write_text(tree / "inbox" / "a.msg", "m");
  write_text(tree / "inbox" / "deeper" / "b.msg", "m");
  fs::create_directories(tree / "empty");
  write_text(tree / "read-only", "r");
  fs::permissions(tree / "read-only", fs::perms::owner_write | fs::perms::group_write |
                                          fs::perms::others_write,
                  fs::perm_options::remove);

  ASSERT_TRUE(remove_tree(tree)) << "the tree";
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(dir));
}

TEST_F(FsTest, ATreeRemovalRemovesLinksInsideButNotWhatTheyLeadTo) {
  if (const auto why = vrel::test::symlinks_unavailable(dir)) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  using vrel::test::write_text;
  write_text(dir / "outside" / "kept", "data");
  write_text(dir / "outside-file", "data");
  const fs::path tree = dir / "perch";
  fs::create_directories(tree / "inbox");
  fs::create_directory_symlink(dir / "outside", tree / "inbox" / "linked-dir");
  fs::create_symlink(dir / "outside-file", tree / "linked-file");

  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(vrel::test::read_text(dir / "outside" / "kept"), "data");
  EXPECT_EQ(vrel::test::read_text(dir / "outside-file"), "data");
}

}  // namespace
