// The session cache: lines put and dropped, no rewrite without a change, and no update lost when
// many processes change the cache at once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/session_cache/session_cache.hpp"
#include "common/vrelery/home.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;

class SessionCacheTest : public vrel::test::HomeTest {
 protected:
  fs::path cache = session_cache_path();
};

TEST_F(SessionCacheTest, PutReplacesTheSessionsLineAndDropRemovesTheAgents) {
  test::write_text(cache, "s1\tbob\r\nother line\tcarol\n");
  ASSERT_TRUE(put_session_cache_line("s2", "dave"));
  ASSERT_TRUE(put_session_cache_line("s1", "erin"));  // s1 moves to erin
  EXPECT_EQ(test::read_text(cache), "other line\tcarol\ns2\tdave\ns1\terin\n");

  ASSERT_TRUE(drop_session_cache_lines("carol"));
  EXPECT_EQ(test::read_text(cache), "s2\tdave\ns1\terin\n");
  EXPECT_FALSE(put_session_cache_line("bad\tsession", "x"));
  EXPECT_FALSE(put_session_cache_line("bad\nsession", "x"));
}

TEST_F(SessionCacheTest, AChangeThatChangesNothingLeavesTheFileAlone) {
  ASSERT_TRUE(put_session_cache_line("s1", "bob"));
  // A second name for the same file: a rewrite (temporary file and rename) would part them.
  const fs::path alias = home.path() / "alias";
  fs::create_hard_link(cache, alias);
  ASSERT_TRUE(put_session_cache_line("s1", "bob"));
  ASSERT_TRUE(drop_session_cache_lines("nobody"));
  EXPECT_TRUE(fs::equivalent(cache, alias));
  ASSERT_TRUE(put_session_cache_line("s2", "carol"));
  EXPECT_FALSE(fs::equivalent(cache, alias));
}

TEST_F(SessionCacheTest, DroppingFromAMissingCacheCreatesNothing) {
  ASSERT_TRUE(drop_session_cache_lines("bob"));
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(SessionCacheTest, ConcurrentPutsAndStopsFromManyProcessesLoseNoUpdate) {
  constexpr int kEach = 8;
  std::string seeded;
  for (int i = 0; i < kEach; ++i) seeded += "old" + std::to_string(i) + "\tgone" + std::to_string(i) + "\n";
  test::write_text(cache, seeded);

  const fs::path gate = home.path() / "go";
  std::vector<Child> children;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    children.push_back(test::start_test_child({"await-file", gate.string(), "cache-put", "s" + n, "a" + n}));
    children.push_back(test::start_test_child({"await-file", gate.string(), "cache-drop", "gone" + n}));
  }
  test::write_text(gate, "");
  for (auto& child : children) {
    auto output = child.wait();
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->exit_code, 0) << output->err;
  }

  std::set<std::string> expected;
  for (int i = 0; i < kEach; ++i) expected.insert("s" + std::to_string(i) + "\ta" + std::to_string(i));
  std::set<std::string> lines;
  std::string text = test::read_text(cache);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.insert(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(lines, expected) << text;
}

}  // namespace
