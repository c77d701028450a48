/* What the C floors share: a spool opened the way the tool's stores open a database (read-write,
 * no mutex, 5000 ms busy timeout, WAL; synchronous commits at SQLite's default, FULL), and the
 * rule that makes a message pending. */
#ifndef VREL_BENCH_FLOOR_SPOOL_H
#define VREL_BENCH_FLOOR_SPOOL_H

#include <sqlite3.h>
#include <stddef.h>

/* Undelivered and not expired as of ?1 (seconds since 1970). */
#define FLOOR_PENDING "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)"

static inline sqlite3* floor_open_spool(const char* path) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  return db;
}

static inline sqlite3_stmt* floor_prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, NULL) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return NULL;
  }
  return stmt;
}

#endif
