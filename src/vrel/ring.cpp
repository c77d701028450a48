#include "vrel/ring.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fs/fs.hpp"
#include "common/text/quote.hpp"
#include "common/spool/mail_wait.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/liveness.hpp"
#include "vrel/send.hpp"

namespace vrel {
namespace {

constexpr std::string_view kDelivered = " (the message was delivered)";

// How often a ring that waits for its reply asks whether the target still runs.
constexpr std::chrono::milliseconds kTargetCheckInterval{400};

// The status of a ring that does not wait: send's decision under its ring name.
RingStatus ring_status(SendStatus status) {
  switch (status) {
    case SendStatus::NoPerch:
      return RingStatus::NoPerch;
    case SendStatus::EmptyMessage:
      return RingStatus::EmptyMessage;
    case SendStatus::Queued:
      return RingStatus::Queued;
    case SendStatus::Sent:
      break;
  }
  return RingStatus::SentAndReplied;
}

std::string spool_error(std::string_view sender, const Error& error) {
  return "cannot read the spool of " + escape_for_message(sender) + ": " + error.message;
}

// "TARGET stopped before replying (the message was delivered)", or "(... was queued)" when the
// message still waits in the target's spool: it arrived after `target_before` and is pending.
std::string stopped_message(const RingRequest& request, const fs::path& vrelery,
                            std::int64_t target_before) {
  const SpoolSelection ours{1, request.sender, target_before};
  const auto waiting = spool_peek(request.target, vrelery, ours);
  const bool queued = waiting && !waiting->empty();
  return escape_for_message(request.target) + " stopped before replying (the message was " +
         (queued ? "queued)" : "delivered)");
}

// Takes the first message from the target after `after_id`, waiting for it until the deadline.
// The message has been delivered by now, so every error says so. While it waits it asks, a few
// times a second and no more, whether the target still runs: a target that stopped will not
// answer, and the caller hears so at once instead of at the end of the time-out.
Result<RingOutcome> await_reply(const RingRequest& request, Spool& spool, const fs::path& vrelery,
                                std::int64_t after_id, std::int64_t target_before) {
  const SpoolSelection reply_only{1, request.target, after_id};
  const fs::path target_perch = vrelery / path_from_utf8(request.target);
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::optional<MailWatch> watch;  // set on the first wait, kept for the others
  const auto take_reply = [&]() -> Result<std::optional<RingOutcome>> {
    auto taken = spool.take(reply_only);
    if (!taken) return std::unexpected(taken.error());
    if (taken->empty()) return std::optional<RingOutcome>();
    return RingOutcome{request.target, RingStatus::SentAndReplied,
                       std::move(taken->front().body), taken->front().id};
  };
  bool look = true;  // take what is pending before waiting
  for (;;) {
    if (look) {
      auto reply = take_reply();
      if (!reply) {
        return make_error(spool_error(request.sender, reply.error()) + std::string(kDelivered));
      }
      if (*reply) return std::move(**reply);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(deadline, now + kTargetCheckInterval);
    if (!watch) {
      auto opened = MailWatch::open(spool);
      if (!opened) {
        return make_error("cannot wait for the reply: " + opened.error().message +
                          std::string(kDelivered));
      }
      watch.emplace(std::move(*opened));
    }
    auto waited = watch->wait(until, reply_only, request.stop);
    if (!waited) {
      return make_error("cannot wait for the reply: " + waited.error().message +
                        std::string(kDelivered));
    }
    switch (*waited) {
      case MailWait::Pending:
      case MailWait::FileChanged:
      case MailWait::ProcessEnded:
        look = true;  // take it (another reader may be quicker: then wait on)
        continue;
      case MailWait::Stopped:
        return make_error("interrupted while waiting for the reply from " +
                          escape_for_message(request.target) + "; no message was taken" +
                          std::string(kDelivered));
      case MailWait::TimedOut:
        break;
    }
    if (!agent_running(target_perch)) {
      // A reply written just before the target ended still counts.
      auto last = take_reply();
      if (last && *last) return std::move(**last);
      return make_error(stopped_message(request, vrelery, target_before));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error(no_reply_message(request.target, request.timeout));
    }
    look = false;
  }
}

}  // namespace

std::string no_reply_message(std::string_view target, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  std::string seconds = std::to_string(ms / 1000);
  if (const auto fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);  // three digits, zero-padded
    while (digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  return "no reply from " + escape_for_message(target) + " within " + seconds + " s" +
         std::string(kDelivered);
}

Result<RingOutcome> ring_result(const RingRequest& request) {
  const std::string& target = request.target;
  const std::string& sender = request.sender;
  auto decision = decide_send(target, sender, request.body);
  if (!decision) return std::unexpected(decision.error());
  if (decision->status != SendStatus::Sent) {
    if (decision->status == SendStatus::Queued) {
      // Nobody is there to answer now: the message waits for the target, the caller does not.
      if (auto queued = deliver_message(target, sender, decision->body); !queued) {
        return std::unexpected(queued.error());
      }
    }
    return RingOutcome{target, ring_status(decision->status), std::nullopt};
  }

  // Everything the wait needs is checked before the message leaves, so that a ring that cannot
  // receive its reply sends nothing.
  if (sender.empty()) return make_error("ring needs a sender with a perch to receive the reply");
  const auto perch = perch_dir(sender);
  if (!perch || !is_dir(*perch)) {
    return make_error("ring needs a perch for " + escape_for_message(sender) +
                      " to receive the reply: run vrel join");
  }
  // The ring's own message would land in the spool it waits on and be taken as the reply.
  if (sender == target) {
    return make_error("ring cannot wait for a reply from " + escape_for_message(sender) +
                      " itself");
  }
  const fs::path vrelery = perch->parent_path();
  // The sender's spool, open from here to the reply: one connection for every look.
  auto spool = Spool::open(sender, vrelery, PerchCreation::Never);
  if (!spool) return make_error(spool_error(sender, spool.error()));
  // Only what arrives after this point can be the reply: a message the target sent earlier is
  // about something else and stays pending.
  const auto before_send = spool->last_id();
  if (!before_send) return make_error(spool_error(sender, before_send.error()));

  // Likewise in the target's spool, to tell later whether the message still waits there.
  const auto target_before = spool_last_id(target, vrelery);
  if (!target_before) return make_error(spool_error(target, target_before.error()));

  if (auto sent = deliver_message(target, sender, decision->body); !sent) {
    return std::unexpected(sent.error());
  }
  return await_reply(request, *spool, vrelery, *before_send, *target_before);
}

}  // namespace vrel
