#include "vrel/inbox.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/base/layout_names.hpp"
#include "common/fs/fs.hpp"
#include "common/spool/mail_wait.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/leave.hpp"

namespace vrel {
namespace {

constexpr const char* kInterrupted = "interrupted while waiting for mail; no message was taken";

Error spool_error(const fs::path& perch, const Error& error) {
  return Error{"cannot read spool: " + error.message + " (" + path_to_text(perch / kSpoolFile) +
               ")"};
}

std::vector<InboxMessage> to_inbox(std::vector<SpoolMessage> taken) {
  std::vector<InboxMessage> messages;
  messages.reserve(taken.size());
  for (auto& message : taken) {
    messages.push_back(InboxMessage{message.id, std::move(message.from), std::move(message.body),
                                    message.created_at});
  }
  return messages;
}

// The agent's spool, opened for a reader: the perch must be there already.
Result<Spool> open_for_reading(std::string_view id) {
  const auto perch = perch_dir(id);
  if (!perch || !is_plain_dir(*perch)) return make_error(no_perch_message(id));
  auto spool = Spool::open(id, perch->parent_path(), PerchCreation::Never);
  if (!spool) return std::unexpected(spool_error(*perch, spool.error()));
  return spool;
}

// The read itself; the watch is made on the first wait and kept in `watch` for later ones.
Result<InboxOutcome> read_inbox(const InboxRequest& request, Spool& spool,
                                std::unique_ptr<MailWatch>& watch) {
  const std::string& id = request.id;
  const SpoolSelection selection{request.limit, std::nullopt, 0};
  const auto deadline = std::chrono::steady_clock::now() +
                        request.wait.value_or(std::chrono::milliseconds::zero());

  for (;;) {
    // A waiting reader that was stopped before it read takes nothing: its caller is no longer
    // there to receive what it would take. A read without a wait blocks on nothing, so a stop
    // does not concern it (a server whose input ended still answers such a call).
    if (request.wait && request.stop.stop_requested()) return make_error(kInterrupted);
    auto read = request.peek ? spool.peek(selection) : spool.take(selection);
    if (!read) return std::unexpected(spool_error(spool.perch(), read.error()));
    if (!read->empty() || !request.wait) return InboxOutcome{id, to_inbox(std::move(*read))};

    if (!watch) {
      auto opened = MailWatch::open(spool);
      if (!opened) return make_error("cannot wait for mail: " + opened.error().message);
      watch = std::make_unique<MailWatch>(std::move(*opened));
    }
    auto waited = watch->wait(deadline, selection, request.stop);
    if (!waited) return make_error("cannot wait for mail: " + waited.error().message);
    switch (*waited) {
      case MailWait::Pending:
      case MailWait::FileChanged:
      case MailWait::ProcessEnded:
        continue;  // take it (another reader may be quicker: then wait on)
      case MailWait::TimedOut:
        return InboxOutcome{id, {}};
      case MailWait::Stopped:
        return make_error(kInterrupted);
    }
  }
}

std::vector<std::int64_t> ids_of(const InboxOutcome& outcome) {
  std::vector<std::int64_t> ids;
  for (const auto& message : outcome.messages) ids.push_back(message.id);
  return ids;
}

}  // namespace

Result<InboxOutcome> inbox_result(const InboxRequest& request) {
  auto reader = InboxReader::open(request.id);
  if (!reader) return std::unexpected(reader.error());
  return reader->read(request);
}

Result<InboxOutcome> inbox_result(const InboxRequest& request, Spool& spool) {
  std::unique_ptr<MailWatch> watch;
  return read_inbox(request, spool, watch);
}

Status give_back_inbox(const InboxOutcome& outcome) {
  if (outcome.messages.empty()) return {};
  auto spool = open_for_reading(outcome.id);
  if (!spool) return std::unexpected(spool.error());
  return spool->give_back(ids_of(outcome));
}

InboxReader::InboxReader() = default;
InboxReader::InboxReader(InboxReader&&) noexcept = default;
InboxReader& InboxReader::operator=(InboxReader&&) noexcept = default;
// The watch goes before the spool it watches.
InboxReader::~InboxReader() { watch_.reset(); }

Result<InboxReader> InboxReader::open(std::string_view id) {
  auto spool = open_for_reading(id);
  if (!spool) return std::unexpected(spool.error());
  InboxReader reader;
  reader.spool_ = std::make_unique<Spool>(std::move(*spool));
  return reader;
}

Result<InboxOutcome> InboxReader::read(const InboxRequest& request) {
  return read_inbox(request, *spool_, watch_);
}

Status InboxReader::give_back(const InboxOutcome& outcome) {
  if (outcome.messages.empty()) return {};
  return spool_->give_back(ids_of(outcome));
}

Result<AckOutcome> ack_result(std::string_view id, std::span<const std::int64_t> rows) {
  auto spool = open_for_reading(id);
  if (!spool) return std::unexpected(spool.error());
  auto marked = spool->acknowledge(rows);
  if (!marked) return std::unexpected(spool_error(spool->perch(), marked.error()));
  AckOutcome outcome{std::string(id), *marked, {}};
  for (const std::int64_t row : rows) {
    if (std::find(marked->begin(), marked->end(), row) == marked->end() &&
        std::find(outcome.not_pending.begin(), outcome.not_pending.end(), row) ==
            outcome.not_pending.end()) {
      outcome.not_pending.push_back(row);
    }
  }
  return outcome;
}

}  // namespace vrel
