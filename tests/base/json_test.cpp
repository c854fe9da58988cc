/*
 * Exercises a JSON library from reading through editing to writing. Text enters either in one call
 * to parse or in pieces through a Parser, whose write calls are followed by finish, and both
 * routes must give equal values and equal errors. Many checks write a value back and compare the
 * bytes, which works because numbers keep their original spelling and objects keep their member
 * order. Compact values, which hold an array or object as text, are held to the same output and
 * equality as the trees they came from.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane::json {
namespace {

// For depth 2 and square brackets this gives [[]], so the depth equals the number of open
// containers at the middle.
std::string nested(char open, char close, size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// Feeds `text` to a Parser in pieces of `step` bytes.
Result<Value> parse_in_chunks(std::string_view text, size_t step, const ParseOptions& o = {}) {
  Parser p(o);
  // Empty text makes no write call at all, which leaves finish to report the missing value. The
  // last piece may be shorter than the step, since substr clips it.
  for (size_t i = 0; i < text.size(); i += step) {
    auto r = p.write(text.substr(i, step));
    // Stops at the first failed write, so the caller sees that error and not one from a later
    // call.
    if (!r) return fail(r.error());
  }
  return p.finish();
}

// ---- Reading ------------------------------------------------------------

TEST(JsonParse, KeepsNumbersAndTextsByteForByte) {
  // Every input is in the writer's own form, so it must come back unchanged.
  const char* cases[] = {
      "1.50",
      "-0",
      "0.0",
      "1e400",
      "-1E-400",
      "2.5e+10",
      "12345678901234567890123",
      "-9223372036854775809",
      "18446744073709551616",
      "0.10000000000000000000000001",
      R"("Привет, мир")",
      R"("tab\tquote\"slash\\nl\n")",
      R"("😀 U+10FFFF: 􏿿")",
      R"({"b":[1,2.0,{"c":null}],"a":true,"":false})",
      R"([[],{},"",0])",
  };
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    // Going through a double would turn 1.50 into 1.5 and lose 1e400 altogether, so equality here
    // shows that the digits themselves are kept.
    EXPECT_EQ(write(*v), text);
  }
}

TEST(JsonParse, DecodesEscapes) {
  struct Case {
    const char* json;
    std::string text;
  };
  const Case cases[] = {
      {R"("\u0041\u00e9\u0416")", "AéЖ"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\/\b\f\n\r\t")", "/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(v->as_string(), c.text) << c.json;
  }
}

TEST(JsonParse, RefusesAnythingAfterTheValue) {
  // 01 belongs here because 0 is already a complete number, which leaves the 1 as extra data.
  const char* cases[] = {"1 2", "{}{}", R"({"a":1} {"b":2})", R"("a""b")", "null x", "[] ,", "01"};
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_NE(v.error().message().find("лишние данные"), std::string::npos)
        << text << ": " << v.error().message();
  }
  // The four JSON white space characters are allowed on both sides of the value.
  EXPECT_TRUE(parse(" \t\r\n{} \t\r\n").has_value());
}

TEST(JsonParse, RefusesWhatIsNotStandardJson) {
  // Besides common extensions such as comments and trailing commas, the rows cover input that ends
  // too early, a raw tab inside a string, the \x escape and a leading byte order mark.
  const char* cases[] = {
      "",         "   ",       "[1,]",      R"({"a":1,})", "/* c */ 1", "1 // c",
      "'a'",      "{a:1}",     "NaN",       "Infinity",    "+1",        ".5",
      "1.",       "0x10",      "[1",        R"({"a")",     "tru",       "\"a\tb\"",
      "\"\\x41\"", "\xEF\xBB\xBF{}",
  };
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_TRUE(v.error().message().starts_with("некорректный JSON: ")) << v.error().message();
  }
}

TEST(JsonParse, ReportsWhereTheFaultIs) {
  auto v = parse(R"({"a": [1, 2 x]})");
  ASSERT_FALSE(v.has_value());
  // Positions count bytes from one: the stray x follows twelve bytes, so it is byte 13.
  EXPECT_NE(v.error().message().find("(байт 13)"), std::string::npos) << v.error().message();
}

TEST(JsonParse, RefusesInvalidUtf8) {
  const char* cases[] = {
      "\"\xFF\"",              // never in UTF-8
      "\"\x80\"",              // continuation without a lead
      "\"\xC0\x80\"",          // overlong NUL
      "\"\xE0\x80\xAF\"",      // overlong slash
      "\"\xED\xA0\x80\"",      // surrogate D800
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"ab\xE2\x82\"",        // sequence cut short
      "\"\xD0\"",              // lead byte at the end
      "{\"\xD0z\":1}",         // in a key
  };
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    // Naming the encoding in the message keeps these faults apart from plain syntax errors.
    EXPECT_NE(v.error().message().find("UTF-8"), std::string::npos) << v.error().message();
  }
}

TEST(JsonParse, LimitsNesting) {
  // 1000 levels is the limit with default options, and the limit itself is still accepted.
  EXPECT_TRUE(parse(nested('[', ']', 1000)).has_value());
  EXPECT_FALSE(parse(nested('[', ']', 1001)).has_value());
  ParseOptions shallow;
  shallow.max_depth = 3;
  // Each container counts, even an empty one: object, array, object makes exactly 3. The next
  // input puts an array inside the inner object, which is level 4 and fails.
  EXPECT_TRUE(parse(R"({"a":[{}]})", shallow).has_value());
  auto deep = parse(R"({"a":[{"b":[]}]})", shallow);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("вложенность"), std::string::npos);
}

TEST(JsonParse, RepeatedKeyKeepsLastValueInFirstPlace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The later value replaces the earlier one outright, so an object under a repeated key is not
  // merged, and the empty key follows the same rule.
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":{"x":1},"a":[]})", R"({"a":[]})"},
      {R"({"":1,"":2})", R"({"":2})"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(write(*v), c.out);
  }
  // Large objects take another path to find repeats.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Forty distinct keys are followed by a repeat of k5, so 41 members are written but 40 remain,
  // with k5 still at index 5.
  big += R"("k5":"last"})";
  auto v = parse(big);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 40u);
  EXPECT_EQ(v->as_object()[5].key, "k5");
  EXPECT_EQ(v->as_object()[5].value, Value("last"));
  EXPECT_EQ(v->as_object()[39].key, "k39");
}

// A document whose numbers, escapes and multi-byte characters fall across
// chunk boundaries for every small chunk size.
constexpr std::string_view kChunkFixture =
    R"( {"id":12345678901234567890,"x":-1.25e-3,"name":"Иванов \"И.\" \u0416\ud83d\ude00",)"
    R"("list":[true,false,null,[],{},0,"😀"],"deep":{"a":{"b":[1,[2,[3]]]}}} )";

TEST(JsonParser, ChunkedReadEqualsOneShot) {
  auto whole = parse(kChunkFixture);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  // A step of 1 cuts inside each number, escape and multi-byte character, so the parser has to
  // carry unfinished pieces from one write to the next. Larger steps move the cuts to other
  // places.
  for (size_t step : {1, 2, 3, 5, 7, 64}) {
    auto chunked = parse_in_chunks(kChunkFixture, step);
    ASSERT_TRUE(chunked.has_value()) << step << ": " << chunked.error().message();
    EXPECT_EQ(*chunked, *whole) << step;
  }
}

TEST(JsonParser, ChunkedErrorsEqualOneShot) {
  const char* cases[] = {
      "[1,x]", "{} {}", "123 4", "[1,2", "", "{\"a\":1,}", "[\"ж\"ж]",
      // Faulty UTF-8 found only in the next chunk is still reported where it starts.
      "\"a\xD0\"", "\"ab\xE2\x82z\"", "\"\xF0\x9F\x98\"", "\"ж\x80\"", "\"\xED\xA0\x80\"",
  };
  for (const char* text : cases) {
    auto whole = parse(text);
    ASSERT_FALSE(whole.has_value()) << text;
    for (size_t step : {1, 2}) {
      auto chunked = parse_in_chunks(text, step);
      ASSERT_FALSE(chunked.has_value()) << text;
      // Messages can hold a byte position, so equal text also means that positions are counted
      // from the start of the whole input and not of the current chunk.
      EXPECT_EQ(chunked.error().message(), whole.error().message()) << text << " by " << step;
    }
  }
}

TEST(JsonParser, ErrorsAreFinal) {
  Parser p;
  ASSERT_TRUE(p.write("[1,").has_value());
  ASSERT_FALSE(p.write("x").has_value());
  // These bytes would complete [1,2] if the rejected x had simply been dropped, so the refusal
  // shows that the parser remembers its failure.
  EXPECT_FALSE(p.write("2]").has_value());
  EXPECT_FALSE(p.finish().has_value());
}

TEST(JsonParser, CapsTotalBytes) {
  ParseOptions o;
  o.max_bytes = 12;
  const std::string fits = R"({"a":"1234"})";  // exactly 12 bytes
  ASSERT_EQ(fits.size(), 12u);
  for (size_t step : {1, 5, 12}) {
    EXPECT_TRUE(parse_in_chunks(fits, step, o).has_value()) << step;
    // One more byte, even white space, is too much.
    auto over = parse_in_chunks(fits + " ", step, o);
    ASSERT_FALSE(over.has_value()) << step;
    // The distinct error code lets a caller tell oversized input from malformed JSON without
    // reading the message.
    EXPECT_TRUE(over.error().is(too_large));
    EXPECT_NE(over.error().message().find("12 байт"), std::string::npos) << over.error().message();
  }
  o.max_bytes = 1 << 20;
  Parser p(o);
  // White space before any value counts towards the cap too: exactly 1 MiB is accepted, and one
  // more space fails. The limit is then worded in MiB, not in bytes.
  ASSERT_TRUE(p.write(std::string(1 << 20, ' ')).has_value());
  auto r = p.write(" ");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("1 МиБ"), std::string::npos) << r.error().message();
}

TEST(JsonParseFirst, StopsAfterTheFirstValue) {
  struct Case {
    std::string_view text;
    const char* value;
    size_t consumed;
  };
  // The consumed count includes leading white space but nothing after the value: two spaces plus
  // the six bytes of [1, 2] make 8. A number has no closing mark, so 123 ends only at the space or
  // at the end of input, and that space is not counted.
  const Case cases[] = {
      {R"({"a":1}{"b":2})", R"({"a":1})", 7},
      {"  [1, 2]  garbage", "[1,2]", 8},
      {"123 456", "123", 3},
      {"123", "123", 3},
      {"\"s\"\n", "\"s\"", 3},
  };
  for (const auto& c : cases) {
    auto r = parse_first(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(write(r->value), c.value) << c.text;
    EXPECT_EQ(r->consumed, c.consumed) << c.text;
    // Fed byte by byte, the parser stops at the same place.
    ParseOptions o;
    o.first_value_only = true;
    Parser p(o);
    // Writes after the value is complete must still succeed, and they must not move the consumed
    // count.
    for (char ch : c.text) ASSERT_TRUE(p.write(std::string_view(&ch, 1)).has_value());
    auto v = p.finish();
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(write(*v), c.value);
    EXPECT_EQ(p.consumed(), c.consumed) << c.text;
  }
}

TEST(JsonParseFirst, ValueMustEndWithinTheCap) {
  ParseOptions o;
  o.max_bytes = 8;
  // The cap applies to the value and not to the text behind it: the object ends at byte 7, within
  // the limit of 8. The next input is 11 bytes long and passes the limit before its closing brace.
  auto ok = parse_first(R"({"a":1} and then a lot more)", o);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->consumed, 7u);
  auto cut = parse_first(R"({"a":12345})", o);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is(too_large));
  // Stopping after the first value does not excuse an unfinished or absent one.
  EXPECT_FALSE(parse_first(R"({"a":1)").has_value());
  EXPECT_FALSE(parse_first("  ").has_value());
}

// ---- The value type -------------------------------------------------------

TEST(JsonText, ReadsValuesAsText) {
  const auto doc = parse(R"({"s":" \u00a0 Иван\u3000\n","n":-1.50e3,"z":0,"t":true,"f":false,)"
                         R"("null":null,"a":["x"],"o":{"k":"v"},"e":""})");
  ASSERT_TRUE(doc.has_value());
  struct Case {
    const char* key;
    const char* text;
  };
  // Strings lose surrounding white space, including the no-break and ideographic spaces, and
  // numbers keep their spelling. Booleans, null, containers and missing members read as empty
  // text, so an empty result does not say which of these it was.
  const Case cases[] = {
      {"s", "Иван"}, {"n", "-1.50e3"}, {"z", "0"}, {"t", ""},  {"f", ""},      {"null", ""},
      {"a", ""},     {"o", ""},        {"e", ""},  {"missing", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(*doc, c.key), c.text) << c.key;
    EXPECT_EQ(text_of(doc->get(c.key)), c.text) << c.key;
  }
  // Looking up a key in something that is not an object gives empty text, not an error.
  EXPECT_EQ(text_of(Value("x"), "k"), "");
}

TEST(JsonValue, NumbersMadeFromDoublesUseShortestText) {
  struct Case {
    double d;
    const char* text;
  };
  // Plain digits are used from 0.000001 up to 1e20, and an exponent from 1e21 up and at 1e-7 and
  // below. A negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Value(c.d)), c.text) << c.d;
  // JSON has no spelling for NaN or infinity, so both turn into null.
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonValue, ConvertsNumbersWithRangeChecks) {
  EXPECT_EQ(write(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");

  // An empty optional means that the conversion must be refused, not rounded or clamped.
  struct Case {
    const char* text;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
    std::optional<double> dbl;
  };
  // Integer conversion goes by spelling: 1.0 and 1e3 are refused although they are whole numbers,
  // and the minus sign alone bars -0 from the unsigned type. The value 2^63 fits only uint64_t and
  // 2^64 fits neither. For doubles, overflow is refused while 1e-400 underflows to zero.
  const Case cases[] = {
      {"42", 42, 42, 42.0},
      {"-0", 0, std::nullopt, -0.0},
      {"-1", -1, std::nullopt, -1.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    // Dereferenced unchecked, so each row must be a valid JSON number.
    const Value v = *Value::number(c.text);
    EXPECT_EQ(v.to_int64(), c.i64) << c.text;
    EXPECT_EQ(v.to_uint64(), c.u64) << c.text;
    EXPECT_EQ(v.to_double(), c.dbl) << c.text;
  }
  EXPECT_EQ(Value(127).to_integer<int8_t>(), int8_t{127});
  EXPECT_EQ(Value(128).to_integer<int8_t>(), std::nullopt);
  EXPECT_EQ(Value(-1).to_integer<unsigned>(), std::nullopt);
  // Digits inside a string are not converted.
  EXPECT_EQ(Value("42").to_int64(), std::nullopt);
}

TEST(JsonValue, NumberFromTextIsChecked) {
  for (const char* good : {"0", "-0", "10", "1.5", "1e5", "1E+5", "-0.5e-3"}) {
    EXPECT_TRUE(Value::number(good).has_value()) << good;
  }
  // The whole text must match the JSON number grammar, so even a trailing space is refused.
  for (const char* bad : {"", "-", "01", "+1", "1.", ".5", "1e", "1e+", "0x1", "1 ", "NaN"}) {
    EXPECT_FALSE(Value::number(bad).has_value()) << bad;
  }
}

TEST(JsonValue, EditsObjectsAndArrays) {
  // A default value is null; the first set turns it into an object, as push further down turns one
  // into an array.
  Value v;
  v.set("b", 1);
  v.set("a", "x");
  v.set("b", Array{true, nullptr});  // replaced where it stands
  v.set("c", Object{{"d", 2.5}});
  EXPECT_EQ(write(v), R"({"b":[true,null],"a":"x","c":{"d":2.5}})");
  EXPECT_TRUE(v.erase("a"));
  // The result tells whether there was a member to remove, so a second attempt gives false.
  EXPECT_FALSE(v.erase("a"));
  EXPECT_EQ(write(v), R"({"b":[true,null],"c":{"d":2.5}})");

  EXPECT_EQ(v.get("c").get("d"), Value(2.5));
  // A missing member reads as null, which lets lookups be chained without checks between them. The
  // pointer from find shows absence directly.
  EXPECT_TRUE(v.get("nope").get("deeper").is_null());
  EXPECT_EQ(v.find("nope"), nullptr);

  Value list;
  list.push(1);
  list.push("two");
  EXPECT_EQ(write(list), R"([1,"two"])");
  EXPECT_EQ(list.size(), 2u);
}

TEST(JsonValue, EqualityFollowsTheWrittenForm) {
  EXPECT_EQ(*parse(R"({"a":[1,"x"]})"), Value(Object{{"a", Array{1, "x"}}}));
  // Numbers compare by spelling, not by amount, and on the next line the same members in another
  // order are also unequal.
  EXPECT_NE(*parse("1.0"), *parse("1"));
  EXPECT_NE(*parse(R"({"a":1,"b":2})"), *parse(R"({"b":2,"a":1})"));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(false), Value());
}

TEST(JsonValue, CompactValuesKeepTheirPlainText) {
  const Value row = Object{{"id", 7}, {"name", "Манометр <МП>"}, {"tags", Array{"a", nullptr}}};
  const Value kept = Value::compact(row);
  ASSERT_TRUE(kept.is_compact());
  // The stored text is in the plain style, with < and > unescaped; escapes that another style asks
  // for have to be applied when it is written.
  EXPECT_EQ(*kept.if_compact(), R"({"id":7,"name":"Манометр <МП>","tags":["a",null]})");
  // Not an object to lookups any more.
  EXPECT_FALSE(kept.is_object());
  // Lookups in a compact value behave as if it had no members and report no error, so anything
  // needed from it must be read before it is compacted.
  EXPECT_EQ(kept.find("id"), nullptr);
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_EQ(text_of(kept, "name"), "");
  // Compacting twice changes nothing; other kinds stay what they are.
  EXPECT_EQ(*Value::compact(kept).if_compact(), *kept.if_compact());
  struct Case {
    Value value;
    Kind kind;
  };
  // Only arrays and objects change kind, even empty ones. A string that happens to contain []
  // stays a string.
  const Case cases[] = {
      {Value(), Kind::null},         {Value(true), Kind::boolean}, {Value(12), Kind::number},
      {Value("[]"), Kind::string},   {Value(Array{}), Kind::compact},
      {Value(Object{}), Kind::compact},
  };
  for (const auto& c : cases) {
    const Value v = Value::compact(c.value);
    EXPECT_EQ(v.kind(), c.kind) << write(c.value);
    EXPECT_EQ(write(v), write(c.value));
  }
}

TEST(JsonValue, CompactValuesCompareByTheirText) {
  const Value ab = Object{{"a", 1}, {"b", Array{"x"}}};
  struct Case {
    const char* name;
    Value left, right;
    bool equal;
  };
  // Equality needs the same member order and number spelling, just as between trees. Kind counts
  // as well: a compact empty array and the string [] hold the same characters but differ.
  const Case cases[] = {
      {"compact and tree", Value::compact(ab), ab, true},
      {"tree and compact", ab, Value::compact(ab), true},
      {"both compact", Value::compact(ab), Value::compact(*parse(R"({"a":1,"b":["x"]})")), true},
      {"inside a list", Array{Value::compact(ab)}, Array{ab}, true},
      {"member order", Value::compact(ab), Object{{"b", Array{"x"}}, {"a", 1}}, false},
      {"number text", Value::compact(*parse("[1.0]")), *parse("[1]"), false},
      {"other content", Value::compact(ab), Value::compact(Object{{"a", 2}, {"b", Array{"x"}}}),
       false},
      {"a string of the same text", Value::compact(Array{}), Value("[]"), false},
      {"array and object", Value::compact(Array{}), Value(Object{}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.left == c.right, c.equal) << c.name;
    // Compared in both directions because the compact side may be on the left or on the right, and
    // the answer must not depend on it.
    EXPECT_EQ(c.right == c.left, c.equal) << c.name;
  }
}

TEST(JsonWrite, CompactValuesWriteAsTheTreeInEveryStyle) {
  WriteOptions raw_separators;
  raw_separators.escape_line_separators = false;
  struct Style {
    const char* name;
    WriteOptions options;
  };
  const Style styles[] = {{"plain", plain_style},
                          {"file", file_style},
                          {"indented", indented_style},
                          {"indented file", indented_file_style},
                          {"raw separators", raw_separators}};
  // The trees mix characters that styles escape differently, a number whose spelling must last,
  // empty containers, an invalid byte and 40 nested arrays.
  const Value trees[] = {
      Array{},
      Object{},
      Object{{"name", "a<b> & \u2028 \"q\""}, {"n", *Value::number("1e5")}},
      Array{1, Array{Object{{"k", nullptr}}}, "Жёлтый", false},
      Object{{"bad", "a\xFFz"}, {"deep", *parse(nested('[', ']', 40))}},
  };
  for (const Value& tree : trees) {
    for (const Style& s : styles) {
      const std::string expected = write(tree, s.options);
      EXPECT_EQ(write(Value::compact(tree), s.options), expected) << s.name << " " << expected;
      // Nested, at a depth that indentation shows.
      const Value outer = Object{{"list", Array{tree, 2}}};
      // Here the compact text sits two levels deep, inside a list inside an object, so its inner
      // lines must be indented from that depth and not from the margin.
      const Value outer_compact = Object{{"list", Array{Value::compact(tree), 2}}};
      EXPECT_EQ(write(outer_compact, s.options), write(outer, s.options)) << s.name << " " << expected;
      std::string out = "x=";
      // write_to appends, so what the string already holds must stay in front.
      write_to(out, Value::compact(tree), s.options);
      EXPECT_EQ(out, "x=" + expected) << s.name;
    }
  }
}

// ---- Writing ----------------------------------------------------------------

TEST(JsonWrite, StylesGiveExactBytes) {
  const Value doc = Object{
      {"name", "a<b> & \u2028"},
      {"list", Array{1, Array{}, Object{}, Object{{"k", nullptr}}}},
      {"ok", true},
  };
  struct Case {
    const char* style;
    WriteOptions options;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"file", file_style,
       R"({"name":"a\u003cb\u003e \u0026 \u2028","list":[1,[],{},{"k":null}],"ok":true})"
       "\n"},
      {"plain", plain_style, R"({"name":"a<b> & \u2028","list":[1,[],{},{"k":null}],"ok":true})"},
      {"indented", indented_style, R"({
  "name": "a\u003cb\u003e \u0026 \u2028",
  "list": [
    1,
    [],
    {},
    {
      "k": null
    }
  ],
  "ok": true
})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(doc, c.options), c.bytes) << c.style;

  EXPECT_EQ(write(Array{}, indented_file_style), "[]\n");
  std::string out = "x=";
  write_to(out, Value(1), file_style);
  EXPECT_EQ(out, "x=1\n");
}

TEST(JsonWrite, EscapesStringsAsGoDoes) {
  struct Case {
    std::string text;
    const char* plain;
    // Expected text without the final newline, which the comparison adds because file_style ends
    // with one.
    const char* html;
  };
  const Case cases[] = {
      {"plain ascii", R"("plain ascii")", R"("plain ascii")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"Жёлтый ☀ 😀 \uFFFD", "\"Жёлтый ☀ 😀 \uFFFD\"", "\"Жёлтый ☀ 😀 \uFFFD\""},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      // Each byte that is not part of a well-formed sequence becomes U+FFFD.
      {"a\xFFz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"Ж\xD0", R"("Ж\ufffd")", R"("Ж\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(c.text), plain_style), c.plain) << c.text;
    EXPECT_EQ(write(Value(c.text), file_style), std::string(c.html) + "\n") << c.text;
  }
  WriteOptions raw_separators;
  raw_separators.escape_line_separators = false;
  // With the option off, the separator is written as its own UTF-8 bytes.
  EXPECT_EQ(write(Value("\u2028"), raw_separators), "\"\u2028\"");
  // Keys are escaped the same way.
  EXPECT_EQ(write(Object{{"<\n>", 1}}, file_style), "{\"\\u003c\\n\\u003e\":1}\n");
}

}  // namespace
}  // namespace orvane::json
