#include "vrel/outcomes.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"

namespace vrel {
namespace {

using Json = nlohmann::ordered_json;

Json value_of(const PerchInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["pending"] = info.pending;
  j["state"] = info.state;
  j["online"] = info.online;
  j["is_live"] = info.is_live;
  return j;
}

Json value_of(const DoctorCheck& check) {
  Json j = Json::object();
  j["name"] = check.name;
  j["status"] = check.status;
  j["detail"] = check.detail;
  return j;
}

Json value_of(const SendOutcome& outcome) {
  Json j = Json::object();
  j["target"] = outcome.target;
  j["status"] = json_name(outcome.status);
  j["queued"] = outcome.queued;
  return j;
}

Json value_of(const RingOutcome& outcome) {
  Json j = Json::object();
  j["target"] = outcome.target;
  j["status"] = json_name(outcome.status);
  j["reply"] = outcome.reply ? Json(*outcome.reply) : Json(nullptr);
  return j;
}

Json value_of(const StopOutcome& outcome) {
  Json j = Json::object();
  j["stopped"] = outcome.stopped;
  j["mode"] = json_name(outcome.mode);
  return j;
}

Json value_of(const DoctorOutcome& outcome) {
  Json checks = Json::array();
  for (const auto& check : outcome.checks) checks.push_back(value_of(check));
  Json j = Json::object();
  j["checks"] = std::move(checks);
  j["pass_count"] = outcome.pass_count;
  j["warn_count"] = outcome.warn_count;
  j["fail_count"] = outcome.fail_count;
  return j;
}

Json value_of(const WhoamiOutcome& outcome) {
  Json j = Json::object();
  j["vrel_id"] = outcome.vrel_id;
  j["is_live"] = outcome.is_live;
  return j;
}

Json value_of(const JoinOutcome& outcome) {
  Json j = Json::object();
  j["id"] = outcome.id;
  j["state"] = outcome.state;
  j["pid"] = outcome.pid;
  j["pending"] = outcome.pending;
  return j;
}

Json value_of(const LeaveOutcome& outcome) {
  Json j = Json::object();
  j["id"] = outcome.id;
  j["left"] = outcome.left;
  return j;
}

Json value_of(const InboxMessage& message) {
  Json j = Json::object();
  j["id"] = message.id;
  j["from"] = message.from;
  j["body"] = message.body;
  j["created_at"] = message.created_at;
  return j;
}

Json value_of(const InboxOutcome& outcome) {
  Json messages = Json::array();
  for (const auto& message : outcome.messages) messages.push_back(value_of(message));
  Json j = Json::object();
  j["id"] = outcome.id;
  j["messages"] = std::move(messages);
  return j;
}

Json value_of(const AckOutcome& outcome) {
  Json j = Json::object();
  j["id"] = outcome.id;
  j["acked"] = outcome.acked;
  j["not_pending"] = outcome.not_pending;
  return j;
}

Json value_of(const LogMessage& message) {
  Json j = Json::object();
  j["id"] = message.id;
  j["to"] = message.to;
  j["from"] = message.from;
  j["body"] = message.body;
  j["created_at"] = message.created_at;
  j["delivered_at"] = message.delivered_at ? Json(*message.delivered_at) : Json(nullptr);
  return j;
}

Json value_of(const BroadcastTarget& target) {
  Json j = Json::object();
  j["target"] = target.target;
  j["status"] = target.status;
  j["queued"] = target.queued;
  return j;
}

Json value_of(const BroadcastOutcome& outcome) {
  Json targets = Json::array();
  for (const auto& target : outcome.targets) targets.push_back(value_of(target));
  Json j = Json::object();
  j["status"] = outcome.status;
  j["targets"] = std::move(targets);
  return j;
}

// Compact text: no blanks, control characters as \uXXXX in lower case, everything else from
// U+0020 upward (including "/" and U+007F) unchanged in UTF-8. Throws on invalid UTF-8.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

template <class Record>
Result<std::string> write(const Record& record) {
  try {
    return compact(value_of(record));
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

std::string_view json_name(StopMode mode) {
  return mode == StopMode::Single ? "single" : "all";
}

std::string_view json_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent: return "sent";
    case SendStatus::Queued: return "queued";
    case SendStatus::NoPerch: return "no_perch";
    case SendStatus::EmptyMessage: return "empty_message";
  }
  return "";
}

std::string_view json_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied: return "sent_and_replied";
    case RingStatus::Queued: return "queued";
    case RingStatus::NoPerch: return "no_perch";
    case RingStatus::EmptyMessage: return "empty_message";
  }
  return "";
}

Result<std::string> ListJsonWriter::add(const PerchInfo& perch, bool offline) {
  std::string out;
  if (!started_) out = "{\"online\":[";
  started_ = true;
  if (offline && !in_offline_) {
    out += "],\"offline\":[";
    in_offline_ = true;
    first_ = true;
  }
  if (!first_) out += ',';
  first_ = false;
  auto element = write(perch);
  if (!element) return element;
  return out + *element;
}

std::string ListJsonWriter::finish() {
  std::string out;
  if (!started_) out = "{\"online\":[";
  started_ = true;
  if (!in_offline_) out += "],\"offline\":[";
  in_offline_ = true;
  return out + "]}";
}

// Built with the same writer as the streamed output, one element's JSON value at a time.
Result<std::string> to_json(const ListOutcome& outcome) {
  ListJsonWriter writer;
  std::string out;
  for (const bool offline : {false, true}) {
    for (const auto& perch : offline ? outcome.offline : outcome.online) {
      auto piece = writer.add(perch, offline);
      if (!piece) return piece;
      out += *piece;
    }
  }
  return out + writer.finish();
}
Result<std::string> to_json(const PerchInfo& info) { return write(info); }
Result<std::string> to_json(const SendOutcome& outcome) { return write(outcome); }
Result<std::string> to_json(const RingOutcome& outcome) { return write(outcome); }
Result<std::string> to_json(const StopOutcome& outcome) { return write(outcome); }
Result<std::string> to_json(const DoctorCheck& check) { return write(check); }
Result<std::string> to_json(const DoctorOutcome& outcome) { return write(outcome); }
Result<std::string> to_json(const WhoamiOutcome& outcome) { return write(outcome); }
Result<std::string> to_json(const JoinOutcome& outcome) { return write(outcome); }
Result<std::string> to_json(const LeaveOutcome& outcome) { return write(outcome); }
Result<std::string> to_json(const InboxMessage& message) { return write(message); }
Result<std::string> to_json(const InboxOutcome& outcome) {
  // Messages carry text from other agents, and the line goes to a terminal or a model.
  auto text = write(outcome);
  if (text) *text = escape_del_and_c1(*text);
  return text;
}

Result<std::string> to_json(const AckOutcome& outcome) { return write(outcome); }

std::string escape_del_and_c1(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    std::optional<unsigned> code;
    if (byte == 0x7F) {
      code = 0x7F;
    } else if (byte == 0xC2 && i + 1 < json.size()) {
      const auto next = static_cast<unsigned char>(json[i + 1]);
      if (next >= 0x80 && next <= 0x9F) code = next;  // U+0080..U+009F
    }
    if (!code) {
      out += json[i];
      continue;
    }
    append_u00_escape(out, *code);
    if (*code != 0x7F) ++i;
  }
  return out;
}
Result<std::string> to_json(const LogMessage& message) {
  auto text = write(message);
  if (text) *text = escape_del_and_c1(*text);
  return text;
}
Result<std::string> to_json(const BroadcastOutcome& outcome) { return write(outcome); }

}  // namespace vrel
