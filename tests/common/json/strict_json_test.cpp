#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/record_fields.hpp"
#include "common/json/strict_json.hpp"

namespace {

using namespace vrel;

TEST(StrictJson, DocumentBoundariesAndRepeatedKeys) {
  enum Record { Fails, Parses, Discarded };
  const struct {
    std::string text;
    bool strict;    // parse_json_strict gives a value
    Record record;  // what parse_json_record gives
    bool value;     // parse_json_value gives a value
  } cases[] = {
      {R"({"a":1})", true, Parses, true},
      {" \t\r\n{\"a\":1} \n\t\r ", true, Parses, true},
      {"42", true, Parses, true},
      {"", false, Fails, false},
      {" \n ", false, Fails, false},
      {R"({"a":1} x)", false, Fails, false},
      {std::string("{\"a\":1}\0 junk {", 15), false, Fails, false},  // NUL is no end of input
      {std::string("[\"a\0b\"]", 7), false, Fails, false},
      {R"({"a":1}{})", false, Fails, false},
      {R"({"a":1},)", false, Fails, false},
      {R"({"a":1)", false, Fails, false},
      {"\xEF\xBB\xBF{}", false, Fails, false},  // byte-order mark
      {R"({"a":1} // note)", false, Fails, false},
      {R"(["\ud800"])", false, Fails, false},   // lone surrogate escape
      {"[\"\xFF\"]", false, Fails, false},      // invalid UTF-8 inside a string
      {R"([01])", false, Fails, false},
      {R"({"a":1,"a":2})", false, Discarded, true},
      {R"({"a":1,"b":{"c":1,"c":1}})", false, Parses, true},
      {R"([{"c":1,"c":1}])", false, Parses, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.strict);
    EXPECT_EQ(parse_json_value(c.text).has_value(), c.value);
    auto record = parse_json_record(c.text);
    EXPECT_EQ(record.has_value(), c.record != Fails);
    if (record) {
      EXPECT_EQ(record->is_discarded(), c.record == Discarded);
    }
  }
}

TEST(StrictJson, RecordParseDiscardsOnlyTheObjectWithTheRepeatedKey) {
  auto doc = parse_json_record(R"({"skip":{"x":1,"x":2},"keep":{"y":[1,2]}})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_object());
  EXPECT_TRUE(doc->at("skip").is_discarded());
  EXPECT_EQ(doc->at("keep"), nlohmann::json::parse(R"({"y":[1,2]})"));
}

TEST(StrictJson, LenientParseKeepsTheLastOfRepeatedKeys) {
  auto doc = parse_json_value(R"({"a":1,"a":"two"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("a"), "two");
}

TEST(StrictJson, BuildsTheSameDocumentAsTheStandardParser) {
  const std::string text =
      R"({"s":"t\u00e9xt\n","n":null,"b":[true,false],"i":-7,"u":18446744073709551615,)"
      R"("f":1.5e3,"o":{"deep":[[],{},[{"k":"v"}]]},"e":"\ud83d\ude00"})";
  auto doc = parse_json_strict(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, nlohmann::json::parse(text));
}

TEST(StrictJson, DeepNestingDoesNotExhaustTheStackAndIsBounded) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json_strict(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_json_strict(nested(100000)));
  // The bound holds inside a skipped value too.
  EXPECT_FALSE(parse_json_record("{\"x\":" + nested(kMaxJsonDepth) + "}", {"y"}));
  EXPECT_TRUE(parse_json_record("{\"x\":" + nested(kMaxJsonDepth - 1) + "}", {"y"}));
}

TEST(StrictJson, ErrorsSayWhatIsWrongAndWhere) {
  const struct {
    std::string text;
    RepeatedKey repeated;
    std::string error;
  } cases[] = {
      {"", RepeatedKey::KeepLast, "not valid JSON at byte 1"},
      {R"({"a":1} x)", RepeatedKey::KeepLast, "not valid JSON at byte 9"},
      {R"({"a":tru})", RepeatedKey::KeepLast, "not valid JSON at byte 9"},
      {std::string("{\"a\":1}\0junk", 12), RepeatedKey::KeepLast, "a NUL byte at byte 8"},
      {"\xEF\xBB\xBF{}", RepeatedKey::KeepLast, "a byte-order mark before the JSON"},
      {std::string(kMaxJsonDepth + 1, '['), RepeatedKey::KeepLast,
       "arrays and objects nested deeper than 512 levels"},
      {"{\"k\\n\":1,\"k\\n\":2}", RepeatedKey::Refuse,
       "the key \"k\\n\" occurs twice in one object"},  // the key's line feed escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto document = read_json(c.text, {c.repeated, std::nullopt});
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message, c.error);
  }
}

TEST(StrictJson, MemoryOfTheBuiltDocumentIsBoundedByTheSizeOfTheText) {
  const auto array_of = [](std::size_t count, const std::string& element) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + element;
    return text + "]";
  };
  // Values that cost many times their text: refused once past the allowance, at any depth.
  for (const std::string element : {"0", "{}", "[]", "\"\"", "{\"a\":0}"}) {
    SCOPED_TRACE(element);
    const std::string text = array_of(kJsonMemoryAllowance / 4, element);
    const auto document = read_ordered_json(text);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message.rfind("it would take more than ", 0), 0u)
        << document.error().message;
    EXPECT_FALSE(read_json("{\"x\":" + text + "}"));
  }
  // Long strings cost about their text; small documents of short values stay within the
  // allowance; what a reader skips costs nothing.
  const std::string long_text(2 * kJsonMemoryAllowance, 'x');
  EXPECT_TRUE(read_json("[\"" + long_text + "\",\"" + long_text + "\"]"));
  EXPECT_TRUE(read_json(array_of(10000, "{\"a\":\"b\"}")));
  EXPECT_TRUE(parse_json_record("{\"skip\":" + array_of(kJsonMemoryAllowance / 4, "{}") + "}",
                                {"keep"}));
}

TEST(StrictJson, OrderedReadKeepsTheKeysInTheOrderOfTheText) {
  const auto document = read_ordered_json(R"({"z":1,"a":{"y":2,"b":3},"z":4})");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->dump(), R"({"z":4,"a":{"y":2,"b":3}})");
}

TEST(StrictJson, ValuesUnderUnknownKeysAreNotBuilt) {
  const std::string text =
      R"({"skip":{"a":1,"a":[2,{"b":3}]},"keep":{"n":[1,{"skip":2}],"k":true},"tail":"x"})";
  auto doc = parse_json_record(text, {"keep", "n", "k"});
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, nlohmann::json::parse(R"({"keep":{"n":[1,{}],"k":true}})"));
  auto value = parse_json_value(text, {"tail"});
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"tail":"x"})"));
  // A skipped key still counts for the repeated-key rule.
  auto repeated = parse_json_record(R"({"skip":1,"keep":2,"skip":{}})", {"keep"});
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->is_discarded());
  EXPECT_EQ(parse_json_value(R"({"skip":1,"keep":2,"skip":{}})", {"keep"}),
            nlohmann::json::parse(R"({"keep":2})"));
}

TEST(RecordFields, UnsignedThirtyTwoBitNumbers) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"0", 0u},
      {"4242", 4242u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"12.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {R"("5")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_json_record(c.text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json_to_u32(*doc), c.expected);
  }
}

TEST(RecordFields, ReaderFailsOnAbsentRequiredOrWrongKind) {
  auto doc = parse_json_record(R"({"t":"x","n":null,"u":7,"i":3.0,"l":[1,2],"z":null})");
  ASSERT_TRUE(doc);
  const auto field = [&](const char* key) { return find_field(*doc, key); };
  const auto as_u32 = [](const nlohmann::json& v) { return json_to_u32(v); };

  FieldReader good;
  EXPECT_EQ(good.text(field("t")), "x");
  EXPECT_EQ(good.optional_text(field("n")), std::nullopt);
  EXPECT_EQ(good.optional_text(field("absent")), std::nullopt);
  EXPECT_EQ(good.u32(field("u")), 7u);
  EXPECT_EQ(good.optional_u32(field("n")), std::nullopt);
  EXPECT_EQ(good.list(field("l"), as_u32), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(good.list(field("absent"), as_u32).empty());
  EXPECT_TRUE(good.ok());

  const struct {
    const char* what;
    void (*read)(FieldReader&, const nlohmann::json&);
  } failures[] = {
      {"absent text", [](FieldReader& r, const nlohmann::json& d) { r.text(find_field(d, "no")); }},
      {"null text", [](FieldReader& r, const nlohmann::json& d) { r.text(find_field(d, "n")); }},
      {"number as text",
       [](FieldReader& r, const nlohmann::json& d) { r.optional_text(find_field(d, "u")); }},
      {"fraction as u32",
       [](FieldReader& r, const nlohmann::json& d) { r.optional_u32(find_field(d, "i")); }},
      {"null list",
       [](FieldReader& r, const nlohmann::json& d) {
         r.list(find_field(d, "z"), [](const nlohmann::json& v) { return json_to_u32(v); });
       }},
      {"bad element",
       [](FieldReader& r, const nlohmann::json& d) {
         r.list(find_field(d, "l"), [](const nlohmann::json&) -> std::optional<int> { return {}; });
       }},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    FieldReader reader;
    f.read(reader, *doc);
    EXPECT_FALSE(reader.ok());
  }
}

}  // namespace
