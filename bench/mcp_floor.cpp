// The floor of `vrel mcp`: the least a server on standard input and output can do for the same
// answers to `send` and `inbox` calls. mcp_floor ID, with ZUT_HOME set: reads one JSON-RPC
// message per line, parses it, and answers
// - initialize with a fixed result;
// - tools/call send {target, body}: sees that the target has a perch and is not running (no
//   ready marker), asks the registry for a listening address on a kept connection, inserts the
//   message into the target's spool on a kept connection and sets the marker;
// - tools/call inbox: removes the marker, then in one write transaction on the kept connection
//   to ID's spool takes every pending message (select, mark delivered), drops old delivered and
//   expired rows and looks for messages still pending;
// each answer as a tool result carrying the record both as text and as structured content, one
// line, flushed. The SQL is the spool's own, so the database work is the same.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

sqlite3* open_db(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::exit(1);
  }
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    std::exit(1);
  }
  return stmt;
}

void run(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) std::exit(1);
  sqlite3_reset(stmt);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::exit(1);
}

std::string text_column(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

// One spool kept open with its statements prepared once.
struct KeptSpool {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select_pending = nullptr;
  sqlite3_stmt* mark_delivered = nullptr;
  sqlite3_stmt* drop_delivered = nullptr;
  sqlite3_stmt* drop_oddly_delivered = nullptr;
  sqlite3_stmt* drop_expired = nullptr;
  sqlite3_stmt* any_pending = nullptr;
};

KeptSpool open_spool(const std::string& perch) {
  KeptSpool s;
  s.db = open_db(perch + "/spool.db");
  s.insert = prepare(s.db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, 0, 0)");
  s.select_pending = prepare(
      s.db,
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
      "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id");
  s.mark_delivered =
      prepare(s.db, "UPDATE messages SET delivered = ?1, claim = NULL WHERE id = ?2");
  s.drop_delivered = prepare(s.db, "DELETE FROM messages WHERE delivered > 0 AND delivered < ?1");
  s.drop_oddly_delivered = prepare(s.db, "DELETE FROM messages WHERE delivered < 0");
  s.drop_expired = prepare(s.db,
                           "DELETE FROM messages WHERE delivered = 0 AND ttl_seconds > 0 AND "
                           "created_at + ttl_seconds < ?1");
  s.any_pending = prepare(s.db,
                          "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND "
                          "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1))");
  return s;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

Json tool_result(const Json& record) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = record.dump();
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["structuredContent"] = record;
  result["isError"] = false;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::getenv("ZUT_HOME") == nullptr) return 2;
  std::ios::sync_with_stdio(false);
  const std::string id = argv[1];
  const std::string vrelery = std::string(std::getenv("ZUT_HOME")) + "/vrelery";
  sqlite3* registry = open_db(vrelery + "/.registry");
  exec(registry,
       "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
       "pid INTEGER NOT NULL, started TEXT NOT NULL)");
  sqlite3_stmt* lookup = prepare(registry, "SELECT address, pid FROM agents WHERE id = ?1");
  std::map<std::string, KeptSpool> spools;
  const auto spool = [&](const std::string& agent) -> KeptSpool& {
    auto found = spools.find(agent);
    if (found == spools.end()) {
      found = spools.emplace(agent, open_spool(vrelery + "/" + agent)).first;
    }
    return found->second;
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    const Json message = Json::parse(line);
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = message["id"];
    const std::string method = message["method"];
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2025-11-25"},
                          {"capabilities", {{"tools", {{"listChanged", false}}}}},
                          {"serverInfo", {{"name", "floor"}, {"version", "0"}}}};
    } else if (method == "tools/call" && message["params"]["name"] == "send") {
      const Json& arguments = message["params"]["arguments"];
      const std::string target = arguments["target"];
      const std::string body = arguments["body"];
      const std::string perch = vrelery + "/" + target;
      struct stat st;
      if (::lstat(perch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
      if (::stat((perch + "/ready").c_str(), &st) == 0) return 1;  // not the queued case
      sqlite3_bind_text(lookup, 1, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
      if (sqlite3_step(lookup) == SQLITE_ROW) return 1;  // registered: not the queued case
      sqlite3_reset(lookup);
      KeptSpool& kept = spool(target);
      sqlite3_bind_text(kept.insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(kept.insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      sqlite3_bind_int64(kept.insert, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
      run(kept.insert);
      touch(perch + "/.has-messages");
      answer["result"] =
          tool_result({{"target", target}, {"status", "queued"}, {"queued", true}});
    } else if (method == "tools/call" && message["params"]["name"] == "inbox") {
      const std::string perch = vrelery + "/" + id;
      ::unlink((perch + "/.has-messages").c_str());
      KeptSpool& kept = spool(id);
      const sqlite3_int64 now = static_cast<sqlite3_int64>(std::time(nullptr));
      exec(kept.db, "BEGIN IMMEDIATE");
      Json messages = Json::array();
      sqlite3_bind_int64(kept.select_pending, 1, now);
      while (sqlite3_step(kept.select_pending) == SQLITE_ROW) {
        messages.push_back({{"id", sqlite3_column_int64(kept.select_pending, 0)},
                            {"from", text_column(kept.select_pending, 1)},
                            {"body", text_column(kept.select_pending, 2)},
                            {"created_at", sqlite3_column_int64(kept.select_pending, 3)}});
      }
      sqlite3_reset(kept.select_pending);
      for (const auto& taken : messages) {
        sqlite3_bind_int64(kept.mark_delivered, 1, now);
        sqlite3_bind_int64(kept.mark_delivered, 2, taken["id"].get<sqlite3_int64>());
        run(kept.mark_delivered);
      }
      sqlite3_bind_int64(kept.drop_delivered, 1, now - 7 * 24 * 60 * 60);
      run(kept.drop_delivered);
      run(kept.drop_oddly_delivered);
      sqlite3_bind_int64(kept.drop_expired, 1, now);
      run(kept.drop_expired);
      sqlite3_bind_int64(kept.any_pending, 1, now);
      const bool remaining = sqlite3_step(kept.any_pending) == SQLITE_ROW &&
                             sqlite3_column_int(kept.any_pending, 0) != 0;
      sqlite3_reset(kept.any_pending);
      exec(kept.db, "COMMIT");
      if (remaining) touch(perch + "/.has-messages");
      answer["result"] = tool_result({{"id", id}, {"messages", std::move(messages)}});
    } else {
      return 1;
    }
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}
