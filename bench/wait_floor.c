/* The floor of `vrel inbox --wait`: a waiter keeping one spool connection.
 * wait_floor PERCH ID: watches the perch for the ".has-messages" marker (inotify), takes every
 * pending message in one write transaction (the marker removed first, as a reader must) and
 * prints them as one JSON line; when none is pending it sleeps until the marker is written and
 * looks again. It never ends otherwise: the benchmark ends it. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "floor_spool.h"

static char line[1 << 16];

/* Takes every pending message into `line`; gives how many, or -1 on an error. */
static int take(sqlite3* db, sqlite3_stmt* select, sqlite3_stmt* mark, const char* marker,
                const char* id) {
  unlink(marker);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK) return -1;
  const sqlite3_int64 now = (sqlite3_int64)time(NULL);
  sqlite3_bind_int64(select, 1, now);
  int taken = 0;
  size_t length = (size_t)snprintf(line, sizeof line, "{\"id\":\"%s\",\"messages\":[", id);
  while (sqlite3_step(select) == SQLITE_ROW && length < sizeof line - 1024) {
    const sqlite3_int64 row = sqlite3_column_int64(select, 0);
    length += (size_t)snprintf(
        line + length, sizeof line - length,
        "%s{\"id\":%lld,\"from\":\"%s\",\"body\":\"%s\",\"created_at\":%lld}", taken ? "," : "",
        (long long)row, (const char*)sqlite3_column_text(select, 1),
        (const char*)sqlite3_column_text(select, 2), (long long)sqlite3_column_int64(select, 3));
    sqlite3_bind_int64(mark, 1, now);
    sqlite3_bind_int64(mark, 2, row);
    if (sqlite3_step(mark) != SQLITE_DONE) taken = -1;
    sqlite3_reset(mark);
    if (taken < 0) break;
    ++taken;
  }
  sqlite3_reset(select);
  if (taken < 0 || sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", NULL, NULL, NULL);
    return -1;
  }
  snprintf(line + length, sizeof line - length, "]}\n");
  return taken;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char spool[PATH_MAX], marker[PATH_MAX];
  snprintf(spool, sizeof spool, "%s/spool.db", argv[1]);
  snprintf(marker, sizeof marker, "%s/.has-messages", argv[1]);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, argv[1], IN_CLOSE_WRITE | IN_MOVED_TO) < 0) return 1;
  sqlite3* db = floor_open_spool(spool);
  if (!db) return 1;
  sqlite3_stmt* select = floor_prepare(
      db, "SELECT id, from_id, body, created_at FROM messages WHERE " FLOOR_PENDING " ORDER BY id");
  sqlite3_stmt* mark = floor_prepare(db, "UPDATE messages SET delivered = ?1 WHERE id = ?2");
  if (!select || !mark) return 1;
  for (;;) {
    const int taken = take(db, select, mark, marker, argv[2]);
    if (taken < 0) return 1;
    if (taken > 0) {
      fputs(line, stdout);
      fflush(stdout);
      return 0;
    }
    /* Any event may be the marker: look again (the take tells). */
    char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    if (read(watch, events, sizeof events) <= 0) return 1;
  }
}
