#include "vrel/broadcast.hpp"

#include <algorithm>
#include <string>

#include "common/spool/spool_history.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/send.hpp"

namespace vrel {
namespace {

BroadcastTarget send_to(const std::string& target, std::string_view sender,
                        std::string_view body) {
  auto decision = decide_send(target, sender, body);
  if (!decision) return BroadcastTarget{target, "failed", false, decision.error().message};
  const SendStatus status = decision->status;
  if (status == SendStatus::Sent || status == SendStatus::Queued) {
    if (auto delivered = deliver_message(target, sender, decision->body); !delivered) {
      return BroadcastTarget{target, "failed", false, delivered.error().message};
    }
  }
  return BroadcastTarget{target, std::string(json_name(status)), status == SendStatus::Queued};
}

}  // namespace

Result<BroadcastOutcome> broadcast_result(std::string_view sender, std::string_view body) {
  // Checked once, before any target: a bad sender would otherwise fail every one of them.
  if (!is_valid_sender_id(sender)) {
    return make_error("sender identifier is not a valid agent identifier");
  }
  BroadcastOutcome outcome;
  for (const auto& target : perch_names(vrelery_dir())) {
    if (target == sender) continue;
    outcome.targets.push_back(send_to(target, sender, body));
  }
  return outcome;
}

bool broadcast_failed(const BroadcastOutcome& outcome) {
  return std::any_of(outcome.targets.begin(), outcome.targets.end(),
                     [](const BroadcastTarget& target) { return target.status == "failed"; });
}

}  // namespace vrel
