// A thin owner layer over the SQLite C API: a move-only connection and a move-only statement.
//
// Every database of the tool is opened the same way (read-write, created when missing, URI file
// names, no mutex: each connection is used by one thread only; never through a symbolic link). A failing call gives an Error
// whose text is SQLite's message followed by the result code, e.g.
// "file is not a database (SQLite result code 26)". Nothing here throws.
//
// A statement must not outlive its connection in normal use: declare it after the connection so
// that it is finalized first. The connection is closed with sqlite3_close_v2, so a statement
// that is finalized late is still released correctly instead of leaking the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vrel/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vrel::sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept;
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept;
};

class Statement;

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}

  // Prepares a statement; a failure gives SQLite's error.
  Result<Statement> prepare(std::string_view sql);

  // Prepares one statement and steps it until it is done, ignoring the rows it returns.
  Status exec(std::string_view sql);

  // Whether the main schema has this table, or this column in this table, asked of the schema
  // SQLite has loaded (no statement is prepared). Any failure answers false, so a caller that
  // then creates what is "missing" with an IF NOT EXISTS or a refusable statement stays safe.
  bool has_table(const char* table) const;
  bool has_column(const char* table, const char* column) const;

  // The rows changed by the last INSERT, UPDATE or DELETE, and the row id of the last INSERT.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  // Parameters are numbered from 1. Text is copied by SQLite (SQLITE_TRANSIENT).
  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, std::int64_t value);

  // True when a row is ready to be read, false when the statement has finished.
  Result<bool> step();

  // Makes the statement ready to run again, its parameters unbound (NULL), so that a statement
  // used many times is prepared once.
  void reset();

  // Column readers for the current row; columns are numbered from 0.
  // Text: no value for NULL; any other value is given in its text form.
  std::optional<std::string> column_text(int column) const;
  // No value unless the stored value is an integer (NULL, real, text and blob give none).
  std::optional<std::int64_t> column_int64(int column) const;
  // As column_int64, and no value outside 0..4294967295: a process identifier.
  std::optional<std::uint32_t> column_uint32(int column) const;

 private:
  sqlite3* db_;  // not owned: for error messages
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
};

// Opens (creating when missing) the database file with the flags read-write, create, URI,
// no-mutex and no-follow, and nothing else: no pragma, no schema. A symbolic link at the path is
// an error (nothing is created or written where it leads). A handle that SQLite gives back on
// failure is closed.
Result<Connection> open_database(const std::filesystem::path& file);

// Opens an existing database file for reading only (no create, no schema, no pragma that
// writes), with a busy timeout of 5000 ms so that a read that meets a writer's lock waits. The
// file is never changed through this connection. In WAL mode SQLite may still create the
// file's "-wal" and "-shm" companions, which its shared-memory index needs to read the rows
// still in the log.
Result<Connection> open_database_read_only(const std::filesystem::path& file);

// Prepares a connection for sharing between processes: busy timeout of 5000 ms first, then WAL
// journaling. The busy timeout comes first so that every later statement waits for locks. The
// journal mode is stored in the file, so when the switch meets a lock (SQLITE_BUSY or
// SQLITE_LOCKED: another connection holds it, typically while switching the same file to WAL)
// it is not an error. Any other failure (e.g. a file that is not a database) is.
Status share_between_processes(Connection& db);

}  // namespace vrel::sqlite
