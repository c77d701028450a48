#include "common/spool/spool_history.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <queue>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/platform/file.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/text/utf8.hpp"
#include "common/vrelery/home.hpp"

namespace vrel {
namespace {

// Rows strictly between ?1 and ?2 by id, from one sender when ?3 is 1 (?4), created at or
// after ?5; ?6 rows at most. A spool older than the `delivered` column reads every row as
// pending.
constexpr std::string_view kAscending =
    "SELECT id, from_id, body, created_at, delivered FROM messages WHERE id > ?1 AND id < ?2 "
    "AND (?3 = 0 OR from_id = ?4) AND created_at >= ?5 ORDER BY id LIMIT ?6";
constexpr std::string_view kDescending =
    "SELECT id, from_id, body, created_at, delivered FROM messages WHERE id > ?1 AND id < ?2 "
    "AND (?3 = 0 OR from_id = ?4) AND created_at >= ?5 ORDER BY id DESC LIMIT ?6";
constexpr std::string_view kAscendingWithoutDelivered =
    "SELECT id, from_id, body, created_at, 0 FROM messages WHERE id > ?1 AND id < ?2 "
    "AND (?3 = 0 OR from_id = ?4) AND created_at >= ?5 ORDER BY id LIMIT ?6";
constexpr std::string_view kDescendingWithoutDelivered =
    "SELECT id, from_id, body, created_at, 0 FROM messages WHERE id > ?1 AND id < ?2 "
    "AND (?3 = 0 OR from_id = ?4) AND created_at >= ?5 ORDER BY id DESC LIMIT ?6";
// The highest id the spool has ever given: the AUTOINCREMENT counter, which housekeeping that
// deletes the newest rows does not lower; MAX(id) for a table made without it.
constexpr std::string_view kLastGivenId =
    "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), "
    "(SELECT MAX(id) FROM messages), 0)";
constexpr std::string_view kLastId = "SELECT COALESCE(MAX(id), 0) FROM messages";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_ascii_case(std::string_view text, std::string_view part) {
  const auto found = std::search(text.begin(), text.end(), part.begin(), part.end(),
                                 [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return found != text.end() || part.empty();
}

// Another writer may have stored bytes that are not UTF-8; they are shown with U+FFFD in place
// of each bad sequence, so that every message can be written as JSON.
std::string as_text(std::string bytes) {
  return is_valid_utf8(bytes) ? std::move(bytes) : decode_utf8_lossy(bytes);
}

// One spool a history reads, and which of its rows.
struct SpoolPlan {
  std::string agent;
  std::optional<std::string> from;  // only the rows from this sender
};

std::vector<SpoolPlan> spool_plans(const std::vector<std::string>& names,
                                   const HistoryFilter& filter) {
  std::vector<SpoolPlan> plans;
  const auto has = [&names](const std::string& name) {
    return std::binary_search(names.begin(), names.end(), name);
  };
  if (!filter.agent) {
    for (const auto& name : names) plans.push_back({name, std::nullopt});
  } else if (filter.peer) {
    // Between the two: what the agent's spool holds from the peer, and the other way round.
    if (has(*filter.agent)) plans.push_back({*filter.agent, *filter.peer});
    if (*filter.peer != *filter.agent && has(*filter.peer)) {
      plans.push_back({*filter.peer, *filter.agent});
    }
  } else {
    for (const auto& name : names) {
      plans.push_back({name, name == *filter.agent ? std::nullopt
                                                    : std::optional<std::string>(*filter.agent)});
    }
  }
  return plans;
}

// The pending rule of the spool store, for whichever of its columns the spool has: a spool
// older than `delivered` holds only pending messages.
constexpr std::string_view kPendingCounts[2][2] = {
    {"SELECT COUNT(*) FROM messages",
     "SELECT COUNT(*) FROM messages WHERE ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1"},
    {"SELECT COUNT(*) FROM messages WHERE delivered = 0",
     "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
     "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)"}};

Result<std::int64_t> single_integer(sqlite::Connection& db, std::string_view sql,
                                    std::optional<std::int64_t> parameter) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (parameter) {
    if (auto bound = stmt->bind_int64(1, *parameter); !bound) return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int64(0).value_or(0) : 0;
}

// A spool opened for reading, with the query text its columns call for.
struct OpenSpool {
  sqlite::Connection db;
  bool has_delivered;
};

// Nothing when the perch holds no regular spool file or the spool has no messages table yet:
// such a spool holds no messages. Nothing is created.
Result<std::optional<OpenSpool>> open_spool_read_only(const fs::path& vrelery,
                                                      const std::string& agent) {
  const fs::path file = vrelery / path_from_utf8(agent) / kSpoolFile;
  if (file_kind_no_follow(file) != FileKind::Regular) return std::nullopt;
  auto db = sqlite::open_database_read_only(file);
  if (!db) return std::unexpected(db.error());
  // Asked with a statement rather than the schema lookup, so that a file that is not a database
  // is reported as such instead of reading as an empty spool.
  auto tables = single_integer(
      *db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'",
      std::nullopt);
  if (!tables) return std::unexpected(tables.error());
  if (*tables == 0) return std::nullopt;
  for (const char* column : {"id", "from_id", "body", "created_at"}) {
    if (!db->has_column("messages", column)) {
      return make_error(std::string("the messages table has no column ") + column);
    }
  }
  const bool has_delivered = db->has_column("messages", "delivered");
  return OpenSpool{std::move(*db), has_delivered};
}

// The highest row id the spool has given (0 when none); nothing when there is no spool.
Result<std::optional<std::int64_t>> last_row_id(const fs::path& vrelery, const std::string& agent) {
  auto spool = open_spool_read_only(vrelery, agent);
  if (!spool) return std::unexpected(spool.error());
  if (!*spool) return std::nullopt;
  auto last = single_integer((*spool)->db,
                             (*spool)->db.has_table("sqlite_sequence") ? kLastGivenId : kLastId,
                             std::nullopt);
  if (!last) return std::unexpected(last.error());
  return *last;
}

// Where a walk through one spool stands: the ids still to read lie strictly between `low` and
// `high`; `batch` holds the rows read and not yet handed on.
struct Cursor {
  SpoolPlan plan;
  std::int64_t low;
  std::int64_t high;
  std::deque<HistoryMessage> batch;
  bool finished = false;
};

// History order: by creation time, then recipient, then row id.
auto order_key(const HistoryMessage& message) {
  return std::tie(message.created_at, message.to, message.id);
}

class Merge {
 public:
  Merge(const fs::path& vrelery, const HistoryFilter& filter, const HistoryProblem& problem,
        bool descending)
      : vrelery_(vrelery), filter_(filter), problem_(problem), descending_(descending) {}

  void add(SpoolPlan plan, std::int64_t low, std::int64_t high) {
    cursors_.push_back(Cursor{std::move(plan), low, high, {}, false});
  }

  // Hands on every message in order until the visitor says stop.
  void run(const HistoryVisitor& visit) {
    const auto later = [this](std::size_t a, std::size_t b) {
      const auto& first = cursors_[a].batch.front();
      const auto& second = cursors_[b].batch.front();
      return descending_ ? order_key(first) < order_key(second)
                         : order_key(second) < order_key(first);
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      if (next_match(cursors_[i])) heads.push(i);
    }
    while (!heads.empty()) {
      const std::size_t i = heads.top();
      heads.pop();
      Cursor& cursor = cursors_[i];
      const HistoryMessage message = std::move(cursor.batch.front());
      cursor.batch.pop_front();
      if (!visit(message)) return;
      if (next_match(cursor)) heads.push(i);
    }
  }

 private:
  // Brings a message that passes the filter to the front of the cursor's batch; false when the
  // spool has none left.
  bool next_match(Cursor& cursor) {
    for (;;) {
      while (!cursor.batch.empty()) {
        if (history_matches(filter_, cursor.batch.front())) return true;
        cursor.batch.pop_front();
      }
      if (cursor.finished) return false;
      refill(cursor);
    }
  }

  void refill(Cursor& cursor) {
    if (auto read = read_batch(cursor); !read) {
      if (problem_) problem_(cursor.plan.agent, read.error());
      cursor.batch.clear();
      cursor.finished = true;
    }
  }

  // Reads the next batch; a batch that comes back empty finishes the cursor. Each batch opens
  // the spool afresh, so that a history over many spools never holds more than one open.
  Status read_batch(Cursor& cursor) {
    auto spool = open_spool_read_only(vrelery_, cursor.plan.agent);
    if (!spool) return std::unexpected(spool.error());
    if (!*spool) {
      cursor.finished = true;
      return {};
    }
    const std::string_view sql =
        (*spool)->has_delivered ? (descending_ ? kDescending : kAscending)
                                : (descending_ ? kDescendingWithoutDelivered
                                               : kAscendingWithoutDelivered);
    auto stmt = (*spool)->db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    const std::int64_t since = filter_.since.value_or(std::numeric_limits<std::int64_t>::min());
    for (auto bound :
         {stmt->bind_int64(1, cursor.low), stmt->bind_int64(2, cursor.high),
          stmt->bind_int64(3, cursor.plan.from ? 1 : 0),
          stmt->bind_text(4, cursor.plan.from.value_or("")), stmt->bind_int64(5, since),
          stmt->bind_int64(6, HistoryReader::kBatchRows)}) {
      if (!bound) return bound;
    }
    std::size_t bytes = 0;
    while (bytes < HistoryReader::kBatchBytes) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      HistoryMessage message{stmt->column_int64(0).value_or(0),
                             cursor.plan.agent,
                             as_text(stmt->column_text(1).value_or("")),
                             as_text(stmt->column_text(2).value_or("")),
                             stmt->column_int64(3).value_or(0),
                             std::nullopt};
      if (const auto delivered = stmt->column_int64(4); delivered && *delivered != 0) {
        message.delivered_at = *delivered;
      }
      (descending_ ? cursor.high : cursor.low) = message.id;
      bytes += message.body.size();
      cursor.batch.push_back(std::move(message));
    }
    if (cursor.batch.empty()) cursor.finished = true;
    return {};
  }

  const fs::path& vrelery_;
  const HistoryFilter& filter_;
  const HistoryProblem& problem_;
  bool descending_;
  std::vector<Cursor> cursors_;
};

}  // namespace

bool history_matches(const HistoryFilter& filter, const HistoryMessage& message) {
  if (filter.agent) {
    if (filter.peer) {
      const bool there = message.from == *filter.agent && message.to == *filter.peer;
      const bool back = message.from == *filter.peer && message.to == *filter.agent;
      if (!there && !back) return false;
    } else if (message.from != *filter.agent && message.to != *filter.agent) {
      return false;
    }
  }
  if (filter.since && message.created_at < *filter.since) return false;
  if (filter.text && !contains_ignoring_ascii_case(message.body, *filter.text)) return false;
  return true;
}

Result<std::optional<SpoolSummary>> spool_summary(const fs::path& vrelery,
                                                  const std::string& agent, std::int64_t now) {
  auto spool = open_spool_read_only(vrelery, agent);
  if (!spool) return std::unexpected(spool.error());
  if (!*spool) return std::nullopt;
  sqlite::Connection& db = (*spool)->db;
  const bool has_ttl = db.has_column("messages", "ttl_seconds");
  auto pending = single_integer(db, kPendingCounts[(*spool)->has_delivered][has_ttl],
                                has_ttl ? std::optional(now) : std::nullopt);
  if (!pending) return std::unexpected(pending.error());
  auto last = single_integer(db, db.has_table("sqlite_sequence") ? kLastGivenId : kLastId,
                             std::nullopt);
  if (!last) return std::unexpected(last.error());
  return SpoolSummary{*pending, *last};
}

std::vector<std::string> perch_names(const fs::path& vrelery) {
  auto names = read_directory_names(vrelery);
  if (!names) return {};
  std::vector<std::string> perches;
  for (auto& name : *names) {
    if (is_valid_agent_id(name) && is_plain_dir(vrelery / path_from_utf8(name))) {
      perches.push_back(std::move(name));
    }
  }
  std::sort(perches.begin(), perches.end());
  return perches;
}

HistoryReader::HistoryReader(fs::path vrelery, HistoryFilter filter, HistoryProblem problem)
    : vrelery_(std::move(vrelery)), filter_(std::move(filter)), problem_(std::move(problem)) {}

void HistoryReader::read(const HistoryVisitor& visit, std::optional<std::size_t> newest) {
  Merge merge(vrelery_, filter_, problem_, newest.has_value());
  for (auto& plan : spool_plans(perch_names(vrelery_), filter_)) {
    // What the spool holds now is the history; anything later is for read_new.
    auto last = last_row_id(vrelery_, plan.agent);
    if (!last) {
      if (problem_) problem_(plan.agent, last.error());
      continue;
    }
    seen_[plan.agent] = last->value_or(0);
    if (*last && **last > 0) merge.add(std::move(plan), 0, **last + 1);
  }
  if (!newest) {
    merge.run(visit);
    return;
  }
  // The most recent ones, read newest first, then handed on in order.
  std::vector<HistoryMessage> recent;
  if (*newest > 0) {
    merge.run([&](const HistoryMessage& message) {
      recent.push_back(message);
      return recent.size() < *newest;
    });
  }
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (!visit(*it)) return;
  }
}

void HistoryReader::read_new(const HistoryVisitor& visit) {
  Merge merge(vrelery_, filter_, problem_, false);
  for (auto& plan : spool_plans(perch_names(vrelery_), filter_)) {
    auto last = last_row_id(vrelery_, plan.agent);
    if (!last) {
      if (problem_) problem_(plan.agent, last.error());
      continue;
    }
    const std::int64_t now_last = last->value_or(0);
    std::int64_t& seen = seen_[plan.agent];  // 0 for a perch that appeared since
    // Ids only grow within one spool: a smaller last id means the spool was made anew.
    if (now_last < seen) seen = 0;
    if (now_last > seen) merge.add(std::move(plan), seen, now_last + 1);
    seen = now_last;
  }
  merge.run(visit);
}

}  // namespace vrel
