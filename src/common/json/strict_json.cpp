#include "common/json/strict_json.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vrel {

namespace {

using nlohmann::json;

enum class RepeatedKey { Refuse, Discard, KeepLast };

// Builds the document from the parser's events. nlohmann's own DOM builder silently keeps the last
// of two equal keys; this one lets the caller choose. It keeps an explicit stack of the open
// containers, so nesting depth costs heap, not call stack; the depth is bounded all the same.
// With a list of known keys, the value under any other key is skipped: its events are counted
// for nesting only and nothing of it is built.
class DocumentBuilder {
 public:
  DocumentBuilder(RepeatedKey policy, std::optional<KnownKeys> known)
      : policy_(policy), known_(known) {}

  json take() { return std::move(root_); }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  // Non-negative integers arrive here and stay unsigned, so a pid reader can tell "0" from "-0".
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) {
    if (skipping()) return put_skipped();
    return put(json(std::move(value)));
  }
  bool binary(json::binary_t& value) { return put(json(std::move(value))); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return true;
    json* object = place(json(json::value_t::object));
    open_.push_back(Frame{object, nullptr, false, {}});
    return true;
  }

  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    Frame& frame = open_.back();
    if (known_ && std::find(known_->begin(), known_->end(), name) == known_->end()) {
      // Only the name is kept, for the repeated-key rule; the value will not be built.
      if (!frame.skipped_keys.insert(name).second && !accept_repeat(frame)) return false;
      frame.slot = nullptr;
      skip_next_ = true;
      return true;
    }
    if (frame.value->contains(name) && !accept_repeat(frame)) return false;
    frame.slot = &(*frame.value)[name];
    return true;
  }

  bool end_object() {
    if (leave_skipped()) return true;
    Frame& frame = open_.back();
    if (frame.repeated) *frame.value = json(json::value_t::discarded);
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return true;
    json* array = place(json(json::value_t::array));
    open_.push_back(Frame{array, nullptr, false, {}});
    return true;
  }

  bool end_array() {
    if (leave_skipped()) return true;
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    json* value;       // the open object or array
    json* slot;        // for an object: where the value of the last key goes
    bool repeated;     // for an object: a key occurred twice
    std::set<std::string> skipped_keys;  // for an object: the names of the skipped keys
  };

  // A key occurred twice in `frame`: false when the policy refuses that, else the object is
  // marked for discarding (or, keeping the last value, nothing happens).
  bool accept_repeat(Frame& frame) {
    if (policy_ == RepeatedKey::Refuse) return false;
    if (policy_ == RepeatedKey::Discard) frame.repeated = true;
    return true;
  }

  // True while the parser is inside, or at the start of, a value that is not built.
  bool skipping() const { return skip_depth_ > 0 || skip_next_; }

  // An array or object opens; false when that nests too deep.
  bool enter() {
    if (open_.size() + skip_depth_ >= kMaxJsonDepth) return false;
    if (skipping()) {
      skip_next_ = false;
      ++skip_depth_;
    }
    return true;
  }

  // An array or object closes; true when it was one being skipped.
  bool leave_skipped() {
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    return true;
  }

  // A scalar that is not built.
  bool put_skipped() {
    skip_next_ = false;
    return true;
  }

  // Puts a value where the parser is: the root, the end of the open array, or the slot of the
  // open object's last key. Pointers to open containers stay valid because a container only
  // grows while it is the innermost open one.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = open_.back();
    if (frame.value->is_array()) {
      frame.value->push_back(std::move(value));
      return &frame.value->back();
    }
    *frame.slot = std::move(value);
    return frame.slot;
  }

  bool put(json&& value) {
    if (skipping()) return put_skipped();
    place(std::move(value));
    return true;
  }

  RepeatedKey policy_;
  std::optional<KnownKeys> known_;
  json root_;
  std::vector<Frame> open_;
  bool skip_next_ = false;      // the next value belongs to a skipped key
  std::size_t skip_depth_ = 0;  // open arrays and objects inside a skipped value
};

std::optional<json> parse(std::string_view text, RepeatedKey policy,
                          std::optional<KnownKeys> known = std::nullopt) {
  // nlohmann skips a UTF-8 byte-order mark on its own; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann's lexer takes a NUL byte for the end of the input, so "{...}\0junk" would pass as
  // one object. JSON text never holds a raw NUL (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  DocumentBuilder builder(policy, known);
  // strict = true: after the value only whitespace may follow.
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.take();
}

}  // namespace

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  return parse(text, RepeatedKey::Refuse);
}

std::optional<nlohmann::json> parse_json_record(std::string_view text) {
  return parse(text, RepeatedKey::Discard);
}

std::optional<nlohmann::json> parse_json_record(std::string_view text, KnownKeys known) {
  return parse(text, RepeatedKey::Discard, known);
}

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  return parse(text, RepeatedKey::KeepLast);
}

std::optional<nlohmann::json> parse_json_value(std::string_view text, KnownKeys known) {
  return parse(text, RepeatedKey::KeepLast, known);
}

}  // namespace vrel
