// The outcome records every operation hands back, and their compact JSON text.
//
// Keys are the field names in declaration order; enumerations are written as their JSON names;
// an absent optional text is written as null. The JSON text is an external interface: a command
// front end prints it for the agent that called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrel/error.hpp"

namespace vrel {

enum class StopMode { Single, All };
enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };

std::string_view json_name(StopMode mode);
std::string_view json_name(SendStatus status);
std::string_view json_name(RingStatus status);

struct PerchInfo {
  std::string id;
  std::uint64_t pending;
  std::string state;
  bool online;
  bool is_live;
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

struct SendOutcome {
  std::string target;
  SendStatus status;
  bool queued;
};

struct RingOutcome {
  std::string target;
  RingStatus status;
  std::optional<std::string> reply;
  // The reply's row id in the sender's spool, for giving it back; not part of the JSON record.
  std::optional<std::int64_t> reply_id = std::nullopt;
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode;
};

struct DoctorCheck {
  std::string name;
  std::string status;  // "pass", "warn" or "fail"
  std::string detail;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count;
  std::uint32_t warn_count;
  std::uint32_t fail_count;
};

struct WhoamiOutcome {
  std::string vrel_id;
  bool is_live;
};

struct JoinOutcome {
  std::string id;
  std::string state;  // the state's text form, "listener", ...
  std::uint32_t pid;  // the process recorded for the agent
  std::uint64_t pending;
};

struct LeaveOutcome {
  std::string id;
  bool left;
};

struct InboxMessage {
  std::int64_t id;  // the spool's row id
  std::string from;
  std::string body;
  std::int64_t created_at;  // seconds since 1970
};

struct InboxOutcome {
  std::string id;
  std::vector<InboxMessage> messages;
};

struct AckOutcome {
  std::string id;
  std::vector<std::int64_t> acked;        // rows marked delivered now
  std::vector<std::int64_t> not_pending;  // rows given that were not pending (or not there)
};

// One message of the history (vrel log): `id` is its row in the spool of `to`; `delivered_at`
// is null while it is pending.
struct LogMessage {
  std::int64_t id;
  std::string to;
  std::string from;
  std::string body;
  std::int64_t created_at;                  // seconds since 1970
  std::optional<std::int64_t> delivered_at;  // as the spool stores it
};

// What became of a broadcast for one target: `status` is the JSON name of the SendStatus a
// single send would have given, or "failed" when the message was neither handed over nor stored.
struct BroadcastTarget {
  std::string target;
  std::string status;
  bool queued;
  // Why a failed target failed; not part of the JSON record.
  std::optional<std::string> error = std::nullopt;
};

struct BroadcastOutcome {
  std::string status = "broadcast";
  std::vector<BroadcastTarget> targets;  // in identifier order
};

// The record's compact JSON text, or an error when a text is not valid UTF-8.
Result<std::string> to_json(const ListOutcome& outcome);
Result<std::string> to_json(const PerchInfo& info);
Result<std::string> to_json(const SendOutcome& outcome);
Result<std::string> to_json(const RingOutcome& outcome);
Result<std::string> to_json(const StopOutcome& outcome);
Result<std::string> to_json(const DoctorCheck& check);
Result<std::string> to_json(const DoctorOutcome& outcome);
Result<std::string> to_json(const WhoamiOutcome& outcome);
Result<std::string> to_json(const JoinOutcome& outcome);
Result<std::string> to_json(const LeaveOutcome& outcome);
Result<std::string> to_json(const InboxMessage& message);
Result<std::string> to_json(const InboxOutcome& outcome);
Result<std::string> to_json(const AckOutcome& outcome);

// The same JSON text with DEL and the C1 controls (U+0080..U+009F), which JSON writes as they
// are, escaped as \u007f, \u0080...: the value is unchanged, and a terminal that shows the line
// cannot take them for commands. Used for records that carry message text (the inbox).
std::string escape_del_and_c1(std::string_view json);

Result<std::string> to_json(const LogMessage& message);
Result<std::string> to_json(const BroadcastOutcome& outcome);

// A list outcome's JSON text written piece by piece, so that a long list never sits in memory
// whole: every online agent first, then every offline one, then finish(). The pieces joined are
// exactly to_json of the whole ListOutcome.
class ListJsonWriter {
 public:
  // The text for one more agent, with whatever must come before it (the opening of the object,
  // the switch to the offline array, a comma); an error when a text is not valid UTF-8.
  Result<std::string> add(const PerchInfo& perch, bool offline);
  // The text that closes the record (and opens it when no agent came).
  std::string finish();

 private:
  bool started_ = false;
  bool in_offline_ = false;
  bool first_ = true;
};

}  // namespace vrel
