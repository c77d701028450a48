#include "common/json/strict_json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vrel {

namespace {

using nlohmann::json;

enum class RepeatedKey { Refuse, Discard, KeepLast };

// Builds the document from the parser's events. nlohmann's own DOM builder silently keeps the last
// of two equal keys; this one lets the caller choose. It keeps an explicit stack of the open
// containers, so nesting depth costs heap, not call stack.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(RepeatedKey policy) : policy_(policy) {}

  json take() { return std::move(root_); }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  // Non-negative integers arrive here and stay unsigned, so a pid reader can tell "0" from "-0".
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& value) { return put(json(std::move(value))); }

  bool start_object(std::size_t) {
    json* object = place(json(json::value_t::object));
    open_.push_back(Frame{object, nullptr, false});
    return true;
  }

  bool key(json::string_t& name) {
    Frame& frame = open_.back();
    if (frame.value->contains(name)) {
      switch (policy_) {
        case RepeatedKey::Refuse:
          return false;
        case RepeatedKey::Discard:
          frame.repeated = true;
          break;
        case RepeatedKey::KeepLast:
          break;
      }
    }
    frame.slot = &(*frame.value)[name];
    return true;
  }

  bool end_object() {
    Frame frame = open_.back();
    open_.pop_back();
    if (frame.repeated) *frame.value = json(json::value_t::discarded);
    return true;
  }

  bool start_array(std::size_t) {
    json* array = place(json(json::value_t::array));
    open_.push_back(Frame{array, nullptr, false});
    return true;
  }

  bool end_array() {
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
  };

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
    place(std::move(value));
    return true;
  }

  RepeatedKey policy_;
  json root_;
  std::vector<Frame> open_;
};

std::optional<json> parse(std::string_view text, RepeatedKey policy) {
  // nlohmann skips a UTF-8 byte-order mark on its own; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  DocumentBuilder builder(policy);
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

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  return parse(text, RepeatedKey::KeepLast);
}

}  // namespace vrel
