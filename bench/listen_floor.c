/* The floor of `vrel listen`: the least a receiver can do to store direct deliveries with the
 * same confirmation.
 * listen_floor PERCH: keeps one connection to the perch's spool, listens on 127.0.0.1 (a free
 * port, printed as "127.0.0.1:PORT"), and for each connection in turn: accepts it, reads the one
 * frame (4-byte big-endian length, then "__REPLY_TO__:" sender "\n" body "\n"), stores the
 * message with one INSERT (its own transaction, committed before anything else happens), writes
 * the ".has-messages" marker and closes the connection in order — the sender's confirmation. A
 * connection that does not bring a whole frame is reset. It runs until it is ended. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "floor_spool.h"

static int read_all(int fd, char* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, into + done, size - done);
    if (got <= 0) return -1;
    done += (size_t)got;
  }
  return 0;
}

static void reset(int fd) {
  const struct linger now = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char spool[PATH_MAX], marker[PATH_MAX];
  snprintf(spool, sizeof spool, "%s/spool.db", argv[1]);
  snprintf(marker, sizeof marker, "%s/.has-messages", argv[1]);
  sqlite3* db = floor_open_spool(spool);
  if (!db) return 1;
  sqlite3_stmt* insert = floor_prepare(
      db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
          "VALUES (?1, ?2, ?3, 0, 0)");
  if (!insert) return 1;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    return 1;
  }
  printf("127.0.0.1:%u\n", (unsigned)ntohs(address.sin_port));
  fflush(stdout);

  size_t capacity = 1 << 16;
  char* payload = malloc(capacity);
  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    /* A sender that stops sending is given up after 10 seconds, as the tool does. */
    const struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char header[4];
    if (read_all(fd, (char*)header, 4) != 0) {
      reset(fd);
      continue;
    }
    const size_t size = (size_t)header[0] << 24 | (size_t)header[1] << 16 |
                        (size_t)header[2] << 8 | (size_t)header[3];
    if (size > capacity) {
      char* bigger = realloc(payload, size);
      if (!bigger) {
        reset(fd);
        continue;
      }
      payload = bigger;
      capacity = size;
    }
    if (size < 1 || read_all(fd, payload, size) != 0 || payload[size - 1] != '\n') {
      reset(fd);
      continue;
    }
    const char* sender = "";
    size_t sender_length = 0;
    const char* body = payload;
    static const char reply[] = "__REPLY_TO__:";
    if (size > sizeof reply - 1 && memcmp(payload, reply, sizeof reply - 1) == 0) {
      const char* end = memchr(payload, '\n', size);
      sender = payload + sizeof reply - 1;
      sender_length = (size_t)(end - sender);
      body = end + 1;
    }
    sqlite3_bind_text(insert, 1, sender, (int)sender_length, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, body, (int)(payload + size - 1 - body), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
    const int stored = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (stored != SQLITE_DONE) {
      reset(fd);
      continue;
    }
    const int mark = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (mark >= 0) close(mark);
    close(fd);
  }
}
