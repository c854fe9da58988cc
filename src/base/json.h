// The program's one JSON value type, its strict reader and its writers.
//
// Numbers keep the exact decimal text they were read with, so that identifiers
// and amounts from peers pass through untouched whatever their size; they are
// converted only where a caller asks for an integer or a double. Writers are
// ours, not a library's, because the bytes of files and messages are fixed.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvane::json {

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in the order they were read or set. Lookup is linear: objects here
// are records and messages with a handful of keys.
using Object = std::vector<Member>;

enum class Kind : uint8_t { null, boolean, number, string, array, object, compact };

// A number's decimal text, exactly as read or as made from a C++ number. It
// is written out as it stands, so it must follow JSON's number grammar;
// Value::number() checks text from elsewhere.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

// An array or object kept as the text plain_style writes for it. Large lists
// that are only passed on (thousands of directory rows) then cost their bytes
// rather than a tree of strings and vectors, each with its own allocation.
struct Compact {
  std::string text;
  friend bool operator==(const Compact&, const Compact&) = default;
};

class Value {
 public:
  // The constructors are defined after Member: clang instantiates the
  // variant's constructors where a body stands, and they need Member complete.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n);
  // The shortest text that reads back as the same double, in the form Go's
  // encoder chooses (exponent below 1e-6 and from 1e21). NaN and infinities
  // have no JSON form: they give null.
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Number n);
  Value(Array a);
  Value(Object o);
  // Pointers would otherwise quietly become booleans.
  template <class T>
  Value(const T*) = delete;

  // A number from its decimal text; nullopt unless the text is a JSON number.
  static std::optional<Value> number(std::string_view text);
  // An array or object as its compact text, which the writers emit as it
  // stands (or written again when other options ask for other bytes). It is
  // no longer an array or object to lookups: find() gives null and size() 0.
  // Other kinds, and values already compact, come back as they are.
  static Value compact(const Value& v);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept { return kind() == Kind::number; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_compact() const noexcept { return kind() == Kind::compact; }

  // Checked access: null when the value is of another kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  const Number* if_number() const noexcept { return std::get_if<Number>(&data_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  Object* if_object() noexcept { return std::get_if<Object>(&data_); }
  // The compact text, as plain_style writes it.
  const std::string* if_compact() const noexcept {
    const Compact* c = std::get_if<Compact>(&data_);
    return c ? &c->text : nullptr;
  }

  // Unchecked access: the value must be of that kind.
  bool as_bool() const { return *std::get_if<bool>(&data_); }
  const std::string& as_string() const { return *std::get_if<std::string>(&data_); }
  std::string& as_string() { return *std::get_if<std::string>(&data_); }
  const std::string& number_text() const { return std::get_if<Number>(&data_)->text; }
  const Array& as_array() const { return *std::get_if<Array>(&data_); }
  Array& as_array() { return *std::get_if<Array>(&data_); }
  const Object& as_object() const { return *std::get_if<Object>(&data_); }
  Object& as_object() { return *std::get_if<Object>(&data_); }

  // Numbers as C++ numbers. Integers must be written without fraction or
  // exponent ("10", not "1e1" or "10.0") and fit the type; doubles must be
  // finite. Anything else, and values that are not numbers, give nullopt.
  std::optional<int64_t> to_int64() const;
  std::optional<uint64_t> to_uint64() const;
  std::optional<double> to_double() const;
  template <std::integral T>
  std::optional<T> to_integer() const;

  // Object members. find() gives null when the key is absent or this is not an
  // object; get() gives a null value then, so lookups chain.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value& get(std::string_view key) const;
  // Replaces the value of an existing key in its place, or appends the member.
  // A null value becomes an empty object first; other kinds must not be used.
  Value& set(std::string key, Value value);
  // Removes the key; false when it was absent.
  bool erase(std::string_view key);

  // Appends to an array; a null value becomes an empty array first.
  Value& push(Value value);
  // Elements of an array or members of an object; 0 for anything else.
  size_t size() const noexcept;

  // Same kind and same content: numbers by their text ("1.0" is not "1"),
  // objects member by member in order. Two values are equal exactly when they
  // are written as the same bytes: a compact value equals one that is not
  // when its text is what plain_style writes for the other.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  static Number integer_number(T n) {
    if constexpr (std::is_signed_v<T>) {
      return signed_number(static_cast<int64_t>(n));
    } else {
      return unsigned_number(static_cast<uint64_t>(n));
    }
  }
  static Number signed_number(int64_t n);
  static Number unsigned_number(uint64_t n);
  explicit Value(Compact c);

  // In the order of Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object, Compact> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : data_(b) {}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
Value::Value(T n) : data_(integer_number(n)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Number n) : data_(std::move(n)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(Compact c) : data_(std::move(c)) {}

template <std::integral T>
std::optional<T> Value::to_integer() const {
  if constexpr (std::is_signed_v<T>) {
    auto n = to_int64();
    if (!n || !std::in_range<T>(*n)) return std::nullopt;
    return static_cast<T>(*n);
  } else {
    auto n = to_uint64();
    if (!n || !std::in_range<T>(*n)) return std::nullopt;
    return static_cast<T>(*n);
  }
}

// Reading a value as text: a string without its leading and trailing Unicode
// white space, a number as its decimal text, anything else empty.
std::string text_of(const Value& v);
// The same for an object's member; empty when absent or `obj` is no object.
std::string text_of(const Value& obj, std::string_view key);

// ---- Reading ------------------------------------------------------------

// Set by parse(), parse_first() and Parser when the input passes max_bytes.
extern const ErrorCode too_large;

struct ParseOptions {
  // Arrays and objects nested deeper than this are refused; the reader and the
  // writers recurse, so this also bounds their stack use.
  size_t max_depth = 1000;
  // Total input bytes allowed; 0 means no limit.
  size_t max_bytes = 0;
  // Read one value and stop there, leaving whatever follows unread (see
  // Parser::consumed()). Otherwise anything but white space after the value
  // is an error.
  bool first_value_only = false;
};

// Reads exactly one JSON value: standard JSON only (no comments, no trailing
// commas), strings valid UTF-8, nothing but white space after the value. In an
// object with a repeated key the last value wins and takes the place of the
// key's first appearance.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// The first value of `text` and the bytes it took (leading white space and the
// value itself); what follows it is not looked at.
struct FirstValue {
  Value value;
  size_t consumed = 0;
};
Result<FirstValue> parse_first(std::string_view text, ParseOptions options = {});

// The same reader fed piece by piece, as bodies arrive from the network; only
// the value being built and a small parser state are kept.
class Parser {
 public:
  explicit Parser(const ParseOptions& options = {});
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // Feeds the next bytes. After an error every later call fails the same way.
  // With first_value_only, bytes after a complete value are ignored.
  Result<void> write(std::string_view chunk);
  // True once a complete value has been read with first_value_only: nothing
  // more needs to be written.
  bool done() const;
  // Bytes taken so far; with first_value_only, once done(), the bytes up to
  // the end of the value.
  size_t consumed() const;
  // Ends the input and hands over the value.
  Result<Value> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Writing ------------------------------------------------------------

struct WriteOptions {
  // `<`, `>`, `&` as \u003c, \u003e, \u0026, so the text is safe inside HTML.
  bool escape_html = false;
  // U+2028 and U+2029 as \u2028 and \u2029; Go's encoder always does this,
  // because those characters end lines in JavaScript.
  bool escape_line_separators = true;
  // Empty: compact, no white space at all. Otherwise each nested level on its
  // own line indented by this text, with `"key": value`; empty arrays and
  // objects stay `[]` and `{}`.
  std::string_view indent;
  // A line feed after the value.
  bool final_newline = false;
};

// What files get: compact, HTML-safe, ending in a line feed.
inline constexpr WriteOptions file_style{
    .escape_html = true, .escape_line_separators = true, .indent = "", .final_newline = true};
// Compact, nothing escaped beyond what JSON needs.
inline constexpr WriteOptions plain_style{
    .escape_html = false, .escape_line_separators = true, .indent = "", .final_newline = false};
// Two-space indentation, HTML-safe, as Go's MarshalIndent(v, "", "  ").
inline constexpr WriteOptions indented_style{
    .escape_html = true, .escape_line_separators = true, .indent = "  ", .final_newline = false};
// The same ending in a line feed, for files that people read.
inline constexpr WriteOptions indented_file_style{
    .escape_html = true, .escape_line_separators = true, .indent = "  ", .final_newline = true};

// Strings are written as Go's encoding/json writes them: `"` and `\` escaped,
// \n \r \t \b \f in short form, other control characters as \u00XX, bytes that
// are not UTF-8 as \ufffd, everything else as it is. Numbers as their text.
std::string write(const Value& v, const WriteOptions& options = plain_style);
// Appends to `out` instead.
void write_to(std::string& out, const Value& v, const WriteOptions& options = plain_style);
// One string in quotes, escaped as above.
void write_string(std::string& out, std::string_view s, const WriteOptions& options = plain_style);

}  // namespace orvane::json
