// The SQLite owners: opening, error texts and the typed column readers the stores and the doctor
// rely on to tell NULL and non-integer values from real ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/sqlite/sqlite.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vrel;
namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  fs::path dir = test::make_temp_dir();
  ~SqliteTest() override { fs::remove_all(dir); }
};

TEST_F(SqliteTest, ColumnReadersTellNullAndNonIntegerValuesApart) {
  auto db = sqlite::open_database(dir / "t.db");
  ASSERT_TRUE(db) << db.error().message;
  const struct {
    const char* expr;
    std::optional<std::string> text;
    std::optional<std::int64_t> int64;
    std::optional<std::uint32_t> uint32;
  } cases[] = {
      {"NULL", std::nullopt, std::nullopt, std::nullopt},
      {"0", "0", 0, 0u},
      {"4294967295", "4294967295", 4294967295LL, 4294967295u},
      {"4294967296", "4294967296", 4294967296LL, std::nullopt},
      {"-1", "-1", -1, std::nullopt},
      {"1.5", "1.5", std::nullopt, std::nullopt},
      {"'12'", "12", std::nullopt, std::nullopt},
      {"''", "", std::nullopt, std::nullopt},
      {"x''", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto stmt = db->prepare(std::string("SELECT ") + c.expr);
    ASSERT_TRUE(stmt) << c.expr;
    auto row = stmt->step();
    ASSERT_TRUE(row && *row) << c.expr;
    EXPECT_EQ(stmt->column_text(0), c.text) << c.expr;
    EXPECT_EQ(stmt->column_int64(0), c.int64) << c.expr;
    EXPECT_EQ(stmt->column_uint32(0), c.uint32) << c.expr;
    auto end = stmt->step();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << c.expr;
  }
}

TEST_F(SqliteTest, BindsTextAndIntegersByPosition) {
  auto db = sqlite::open_database(dir / "t.db");
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT ?1 IS NULL, typeof(?1), ?2 + 1, ?3");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_text(1, std::string_view()));  // empty, not NULL
  ASSERT_TRUE(stmt->bind_int64(2, INT64_C(9007199254740993)));
  std::string body = "h\xC3\xA9llo";
  ASSERT_TRUE(stmt->bind_text(3, body));
  body = "changed";  // the bound copy is SQLite's own
  auto row = stmt->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(stmt->column_int64(0), 0);
  EXPECT_EQ(stmt->column_text(1), "text");
  EXPECT_EQ(stmt->column_int64(2), INT64_C(9007199254740994));
  EXPECT_EQ(stmt->column_text(3), "h\xC3\xA9llo");
}

TEST_F(SqliteTest, ErrorsCarryMessageAndResultCode) {
  auto missing = sqlite::open_database(dir / "no-such-dir" / "t.db");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("(SQLite result code 14)"), std::string::npos)
      << missing.error().message;

  auto db = sqlite::open_database(dir / "t.db");
  ASSERT_TRUE(db);
  auto bad = db->prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: nowhere (SQLite result code 1)");
  EXPECT_FALSE(db->exec("   "));  // nothing to run is an error, not a silent success
}

// A database is never opened through a symbolic link: not one that leads nowhere (SQLite would
// create the database there), not one to an existing database. A link in place of the WAL or
// the shared-memory file fails the open too, as SQLite opens those without following links.
TEST_F(SqliteTest, ADatabaseIsNeverOpenedThroughASymbolicLink) {
  if (const auto why = test::symlinks_unavailable(dir)) {
    GTEST_SKIP() << "links not checked: " << *why;
  }
  const fs::path outside = test::make_temp_dir();
  {
    auto existing = sqlite::open_database(outside / "existing.db");
    ASSERT_TRUE(existing);
    ASSERT_TRUE(existing->exec("CREATE TABLE t (x)"));
  }
  const auto size_before = fs::file_size(outside / "existing.db");
  fs::create_symlink(outside / "created.db", dir / "dangling.db");
  fs::create_symlink(outside / "existing.db", dir / "linked.db");
  fs::create_symlink(outside / "wal", dir / "plain.db-wal");

  for (const char* name : {"dangling.db", "linked.db"}) {
    SCOPED_TRACE(name);
    const auto db = sqlite::open_database(dir / name);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().message.find("symbolic link"), std::string::npos) << db.error().message;
  }
  auto plain = sqlite::open_database(dir / "plain.db");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(sqlite::share_between_processes(*plain) && plain->exec("CREATE TABLE t (x)"));

  EXPECT_FALSE(fs::exists(outside / "created.db"));
  EXPECT_FALSE(fs::exists(outside / "wal"));
  EXPECT_EQ(fs::file_size(outside / "existing.db"), size_before);
  fs::remove_all(outside);
}

TEST_F(SqliteTest, SharingRefusesAFileThatIsNotADatabase) {
  test::write_text(dir / "t.db", std::string(1024, 'x'));
  auto db = sqlite::open_database(dir / "t.db");  // SQLite reads nothing yet
  ASSERT_TRUE(db);
  auto shared = sqlite::share_between_processes(*db);
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().message.find("not a database"), std::string::npos)
      << shared.error().message;
}

TEST_F(SqliteTest, SharingSwitchesToWalWithABusyTimeout) {
  auto db = sqlite::open_database(dir / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(sqlite::share_between_processes(*db));
  for (auto [sql, expected] : {std::pair{"PRAGMA journal_mode", "wal"},
                               std::pair{"PRAGMA busy_timeout", "5000"}}) {
    auto stmt = db->prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
    EXPECT_EQ(stmt->column_text(0), expected) << sql;
  }
}

}  // namespace
