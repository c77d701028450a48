#include "common/json/strict_json.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/text/quote.hpp"

namespace vrel {

namespace {

// The memory one value costs as the builder counts it: its own slot, and for a string, an array
// or an object the block the JSON library allocates for it. Each heap block is counted with the
// allocator's overhead; a string longer than the short-string buffer has a second block.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kShortString = 15;

std::size_t text_cost(std::size_t length) {
  return length > kShortString ? length + 1 + kBlockOverhead : 0;
}

template <class Json>
std::size_t string_cost(std::size_t length) {
  return sizeof(Json) + sizeof(typename Json::string_t) + kBlockOverhead + text_cost(length);
}

template <class Json>
constexpr std::size_t container_cost() {
  return sizeof(Json) + std::max(sizeof(typename Json::array_t), sizeof(typename Json::object_t)) +
         kBlockOverhead;
}

// A key of an object: its entry (a tree node, or a slot of an ordered object) with the name.
template <class Json>
std::size_t key_cost(std::size_t length) {
  return 4 * sizeof(void*) + sizeof(std::string) + sizeof(Json) + kBlockOverhead +
         text_cost(length);
}

// Builds the document from the parser's events. nlohmann's own DOM builder silently keeps the last
// of two equal keys; this one lets the caller choose. It keeps an explicit stack of the open
// containers, so nesting depth costs heap, not call stack; the depth is bounded all the same, and
// so is the memory of what it builds. With a list of known keys, the value under any other key is
// skipped: its events are counted for nesting only and nothing of it is built.
template <class Json>
class DocumentBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  DocumentBuilder(const JsonReadOptions& options, std::size_t budget)
      : policy_(options.repeated_key), known_(options.known_keys), budget_(budget) {}

  Json take() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

  bool null() { return put(Json(nullptr), sizeof(Json)); }
  bool boolean(bool value) { return put(Json(value), sizeof(Json)); }
  bool number_integer(number_integer_t value) { return put(Json(value), sizeof(Json)); }
  // Non-negative integers arrive here and stay unsigned, so a pid reader can tell "0" from "-0".
  bool number_unsigned(number_unsigned_t value) { return put(Json(value), sizeof(Json)); }
  bool number_float(number_float_t value, const string_t&) {
    return put(Json(value), sizeof(Json));
  }
  bool string(string_t& value) {
    if (skipping()) return put_skipped();
    const std::size_t cost = string_cost<Json>(value.size());
    return put(Json(std::move(value)), cost);
  }
  bool binary(binary_t& value) { return put(Json(std::move(value)), sizeof(Json)); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return true;
    if (!charge(container_cost<Json>())) return false;
    Json* object = place(Json(Json::value_t::object));
    open_.push_back(Frame{object, nullptr, false, {}});
    return true;
  }

  bool key(string_t& name) {
    if (skip_depth_ > 0) return true;
    if (!charge(key_cost<Json>(name.size()))) return false;
    Frame& frame = open_.back();
    if (known_ && std::find(known_->begin(), known_->end(), name) == known_->end()) {
      // Only the name is kept, for the repeated-key rule; the value will not be built.
      if (!frame.skipped_keys.insert(name).second && !accept_repeat(frame, name)) return false;
      frame.slot = nullptr;
      skip_next_ = true;
      return true;
    }
    if (frame.value->contains(name) && !accept_repeat(frame, name)) return false;
    frame.slot = &(*frame.value)[name];
    return true;
  }

  bool end_object() {
    if (leave_skipped()) return true;
    Frame& frame = open_.back();
    if (frame.repeated) *frame.value = Json(Json::value_t::discarded);
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (skipping()) return true;
    if (!charge(container_cost<Json>())) return false;
    Json* array = place(Json(Json::value_t::array));
    open_.push_back(Frame{array, nullptr, false, {}});
    return true;
  }

  bool end_array() {
    if (leave_skipped()) return true;
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    failure_ = "not valid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  struct Frame {
    Json* value;       // the open object or array
    Json* slot;        // for an object: where the value of the last key goes
    bool repeated;     // for an object: a key occurred twice
    std::set<std::string> skipped_keys;  // for an object: the names of the skipped keys
  };

  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  // A key occurred twice in `frame`: false when the policy refuses that, else the object is
  // marked for discarding (or, keeping the last value, nothing happens).
  bool accept_repeat(Frame& frame, const std::string& name) {
    if (policy_ == RepeatedKey::Refuse) {
      return fail("the key " + quote_for_message(name) + " occurs twice in one object");
    }
    if (policy_ == RepeatedKey::Discard) frame.repeated = true;
    return true;
  }

  // Counts what a value to be built costs; false once the document would take more than its
  // budget.
  bool charge(std::size_t cost) {
    if (cost > budget_ - used_) {
      return fail("it would take more than " + std::to_string(budget_) +
                  " bytes of memory to hold");
    }
    used_ += cost;
    return true;
  }

  // True while the parser is inside, or at the start of, a value that is not built.
  bool skipping() const { return skip_depth_ > 0 || skip_next_; }

  // An array or object opens; false when that nests too deep.
  bool enter() {
    if (open_.size() + skip_depth_ >= kMaxJsonDepth) {
      return fail("arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) +
                  " levels");
    }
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
  Json* place(Json&& value) {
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

  bool put(Json&& value, std::size_t cost) {
    if (skipping()) return put_skipped();
    if (!charge(cost)) return false;
    place(std::move(value));
    return true;
  }

  RepeatedKey policy_;
  std::optional<KnownKeys> known_;
  std::size_t budget_;
  std::size_t used_ = 0;
  Json root_;
  std::vector<Frame> open_;
  bool skip_next_ = false;      // the next value belongs to a skipped key
  std::size_t skip_depth_ = 0;  // open arrays and objects inside a skipped value
  std::string failure_;
};

std::size_t memory_budget(std::size_t text_size) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  if (text_size > (most - kJsonMemoryAllowance) / kJsonMemoryPerByte) return most;
  return text_size * kJsonMemoryPerByte + kJsonMemoryAllowance;
}

template <class Json>
Result<Json> read(std::string_view text, const JsonReadOptions& options) {
  // nlohmann skips a UTF-8 byte-order mark on its own; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("a byte-order mark before the JSON");
  // nlohmann's lexer takes a NUL byte for the end of the input, so "{...}\0junk" would pass as
  // one object. JSON text never holds a raw NUL (inside a string it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error("a NUL byte at byte " + std::to_string(nul + 1));
  }
  DocumentBuilder<Json> builder(options, memory_budget(text.size()));
  // strict = true: after the value only whitespace may follow.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) return make_error(builder.failure().empty() ? "not valid JSON" : builder.failure());
  return builder.take();
}

std::optional<nlohmann::json> read_optional(std::string_view text, JsonReadOptions options) {
  auto document = read<nlohmann::json>(text, options);
  if (!document) return std::nullopt;
  return std::move(*document);
}

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options) {
  return read<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> read_ordered_json(std::string_view text,
                                                 const JsonReadOptions& options) {
  return read<nlohmann::ordered_json>(text, options);
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  return read_optional(text, {RepeatedKey::Refuse, std::nullopt});
}

std::optional<nlohmann::json> parse_json_record(std::string_view text) {
  return read_optional(text, {RepeatedKey::Discard, std::nullopt});
}

std::optional<nlohmann::json> parse_json_record(std::string_view text, KnownKeys known) {
  return read_optional(text, {RepeatedKey::Discard, known});
}

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  return read_optional(text, {RepeatedKey::KeepLast, std::nullopt});
}

std::optional<nlohmann::json> parse_json_value(std::string_view text, KnownKeys known) {
  return read_optional(text, {RepeatedKey::KeepLast, known});
}

}  // namespace vrel
