#include "common/sqlite/sqlite.hpp"

#include <climits>
#include <cstddef>
#include <string>

#include <sqlite3.h>

#include "common/platform/file.hpp"
#include "common/platform/path_text.hpp"

namespace vrel::sqlite {
namespace {

// The message of the call that just failed on `db` (or the generic text of `code` when there is
// no connection to ask), followed by the result code.
Error error_from(sqlite3* db, int code) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  text += " (SQLite result code ";
  text += std::to_string(code);
  text += ")";
  return Error{std::move(text)};
}

// SQLite takes lengths as int; an SQL text or a value beyond that cannot be passed.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

Error empty_statement() {
  return Error{"empty SQL statement (SQLite result code " + std::to_string(SQLITE_MISUSE) + ")"};
}

// Prepares and steps one statement to its end, ignoring its rows; gives the SQLite result code
// (SQLITE_OK on success) and, on failure, the error text.
int exec_code(sqlite3* db, std::string_view sql, Error& error) {
  if (!fits_int(sql.size())) {
    error = error_from(nullptr, SQLITE_TOOBIG);
    return SQLITE_TOOBIG;
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(raw);
  if (rc != SQLITE_OK) {
    error = error_from(db, rc);
    return rc;
  }
  if (raw == nullptr) {
    error = empty_statement();
    return SQLITE_MISUSE;
  }
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    error = error_from(db, rc);
    return rc;
  }
  return SQLITE_OK;
}

}  // namespace

void ConnectionCloser::operator()(sqlite3* db) const noexcept {
  // close_v2 defers the close until any statement still alive is finalized, instead of failing
  // and leaking the connection.
  sqlite3_close_v2(db);
}

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!fits_int(sql.size())) return std::unexpected(error_from(nullptr, SQLITE_TOOBIG));
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw,
                                    nullptr);
  Statement stmt(db_.get(), raw);  // owns `raw` from here on, also on failure
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_.get(), rc));
  if (raw == nullptr) {
    // Only white space or comments: nothing to run. Report it rather than hand out an empty
    // statement that every later call would have to guard against.
    return std::unexpected(empty_statement());
  }
  return stmt;
}

Status Connection::exec(std::string_view sql) {
  Error error;
  if (exec_code(db_.get(), sql, error) != SQLITE_OK) return std::unexpected(std::move(error));
  return {};
}

bool Connection::has_table(const char* table) const {
  return sqlite3_table_column_metadata(db_.get(), "main", table, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Connection::has_column(const char* table, const char* column) const {
  return sqlite3_table_column_metadata(db_.get(), "main", table, column, nullptr, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::int64_t Connection::changes() const {
  return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
}

std::int64_t Connection::last_insert_rowid() const {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get()));
}

void Statement::reset() {
  // The result of reset repeats the last step's error, which that step already reported.
  (void)sqlite3_reset(stmt_.get());
  (void)sqlite3_clear_bindings(stmt_.get());
}

Status Statement::bind_text(int index, std::string_view text) {
  if (!fits_int(text.size())) return std::unexpected(error_from(nullptr, SQLITE_TOOBIG));
  // A zero-length view may carry a null pointer, which SQLite would bind as NULL, not as "".
  const char* data = text.data() != nullptr ? text.data() : "";
  const int rc = sqlite3_bind_text(stmt_.get(), index, data, static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from(db_, rc));
}

std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
  // The length must be taken after the text conversion.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (text == nullptr) {
    // SQLite gives no pointer for an empty blob; otherwise it means an allocation failure.
    if (size == 0 && sqlite3_column_type(stmt_.get(), column) == SQLITE_BLOB) return std::string();
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_int64(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

std::optional<std::uint32_t> Statement::column_uint32(int column) const {
  const auto value = column_int64(column);
  if (!value || *value < 0 || *value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

namespace {

Result<Connection> open_with_flags(const std::filesystem::path& file, int flags) {
  std::string name;
  try {
    const std::u8string u8 = file.u8string();
    name.assign(u8.begin(), u8.end());
  } catch (...) {
    return std::unexpected(Error{"database path cannot be written as UTF-8 (SQLite result code " +
                                 std::to_string(SQLITE_CANTOPEN) + ")"});
  }
  // A database file is never opened through a symbolic link: that could create or write a
  // database anywhere the link leads. The test here gives the clear message (and covers Windows,
  // where SQLite does not look for links); SQLITE_OPEN_NOFOLLOW closes the gap between the test
  // and the open on POSIX, where SQLite refuses a link itself.
  if (file_kind_no_follow(file) == FileKind::Link) {
    return std::unexpected(Error{"database file is a symbolic link, not opened: " +
                                 path_to_text(file) + " (SQLite result code " +
                                 std::to_string(SQLITE_CANTOPEN) + ")"});
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  Connection db(raw);  // a handle given back on failure is closed too
  if (rc != SQLITE_OK) return std::unexpected(error_from(raw, rc));
  return db;
}

}  // namespace

Result<Connection> open_database(const std::filesystem::path& file) {
  return open_with_flags(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> open_database_read_only(const std::filesystem::path& file) {
  auto db = open_with_flags(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  const int rc = sqlite3_busy_timeout(db->handle(), 5000);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db->handle(), rc));
  return db;
}

Status share_between_processes(Connection& db) {
  Error error;
  if (exec_code(db.handle(), "PRAGMA busy_timeout = 5000", error) != SQLITE_OK) {
    return std::unexpected(std::move(error));
  }
  const int rc = exec_code(db.handle(), "PRAGMA journal_mode = WAL", error);
  const int primary = rc & 0xFF;
  if (rc != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace vrel::sqlite
