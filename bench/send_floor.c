/* The floor of a queued `vrel send`: the least a program can do for the same result.
 * send_floor TARGET SENDER BODY, with ZUT_HOME set: sees that the target is not running (no
 * ready marker) but has a perch, asks the registry for its address, inserts the message into the
 * target's spool (WAL, busy timeout), sets the marker and prints the outcome line. */
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static sqlite3* open_db(const char* path) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                          SQLITE_OPEN_NOMUTEX,
                      NULL) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  return db;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* home = getenv("ZUT_HOME");
  if (!home) return 1;
  char vrelery[4096], perch[4096], path[4096];
  struct stat st;
  snprintf(vrelery, sizeof vrelery, "%s/vrelery", home);
  if (stat(vrelery, &st) != 0 && mkdir(vrelery, 0777) != 0) return 1;
  snprintf(perch, sizeof perch, "%s/%s", vrelery, argv[1]);
  snprintf(path, sizeof path, "%s/ready", perch);
  if (stat(path, &st) == 0 || stat(perch, &st) != 0) return 1; /* not the queued case */

  snprintf(path, sizeof path, "%s/.registry", vrelery);
  sqlite3* db = open_db(path);
  sqlite3_stmt* stmt = NULL;
  if (db && sqlite3_prepare_v2(db, "SELECT address, pid FROM agents WHERE id = ?1", -1, &stmt,
                               NULL) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, argv[1], -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) return 1; /* registered: not the queued case */
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  snprintf(path, sizeof path, "%s/spool.db", perch);
  db = open_db(path);
  stmt = NULL;
  if (!db || sqlite3_prepare_v2(db,
                                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                "deferred) VALUES (?1, ?2, ?3, 0, 0)",
                                -1, &stmt, NULL) != SQLITE_OK) {
    return 1;
  }
  sqlite3_bind_text(stmt, 1, argv[2], -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, argv[3], -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 3, (sqlite3_int64)time(NULL));
  const int done = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (done != SQLITE_DONE) return 1;

  snprintf(path, sizeof path, "%s/.has-messages", perch);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  printf("{\"target\":\"%s\",\"status\":\"queued\",\"queued\":true}\n", argv[1]);
  return 0;
}
