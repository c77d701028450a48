/* The floor of `vrel inbox --limit 1`: the least a program can do to take one message.
 * take_floor SPOOL ID: opens the spool, and in one write transaction (BEGIN IMMEDIATE) selects
 * the oldest pending message and marks it delivered; then prints it as one JSON line. */
#include <stdio.h>
#include <time.h>

#include "floor_spool.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = floor_open_spool(argv[1]);
  if (!db) return 1;
  sqlite3_stmt* select = floor_prepare(
      db, "SELECT id, from_id, body, created_at FROM messages WHERE " FLOOR_PENDING
          " ORDER BY id LIMIT 1");
  sqlite3_stmt* mark = floor_prepare(db, "UPDATE messages SET delivered = ?1 WHERE id = ?2");
  if (!select || !mark || sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK) {
    return 1;
  }
  const sqlite3_int64 now = (sqlite3_int64)time(NULL);
  sqlite3_bind_int64(select, 1, now);
  char line[4096] = "";
  int length = snprintf(line, sizeof line, "{\"id\":\"%s\",\"messages\":[", argv[2]);
  if (sqlite3_step(select) == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(select, 0);
    length += snprintf(line + length, sizeof line - (size_t)length,
                       "{\"id\":%lld,\"from\":\"%s\",\"body\":\"%s\",\"created_at\":%lld}",
                       (long long)id, (const char*)sqlite3_column_text(select, 1),
                       (const char*)sqlite3_column_text(select, 2),
                       (long long)sqlite3_column_int64(select, 3));
    sqlite3_bind_int64(mark, 1, now);
    sqlite3_bind_int64(mark, 2, id);
    if (sqlite3_step(mark) != SQLITE_DONE) return 1;
  }
  sqlite3_finalize(select);
  sqlite3_finalize(mark);
  if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) return 1;
  sqlite3_close(db);
  printf("%s]}\n", line);
  return 0;
}
