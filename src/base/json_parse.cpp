// The reader: Boost.JSON's push parser checks the syntax and UTF-8, and the
// handler below builds our Value from its events. The parser hands over every
// number's literal text alongside its binary value, which is why it is used
// instead of a DOM parser: numbers survive byte for byte.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace orvane::json {

namespace {

using boost::json::error_code;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view view(boost::json::string_view s) { return {s.data(), s.size()}; }

// Repeated keys: the last value wins, in the place of the key's first
// appearance, so a member's position does not depend on how often a sender
// repeated it.
void merge_repeated_keys(Object& obj) {
  const size_t n = obj.size();
  bool repeated = false;
  if (n <= 16) {
    for (size_t i = 1; i < n && !repeated; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (obj[i].key == obj[j].key) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
  }
  // Where each member goes, found while the keys are still in place.
  std::unordered_map<std::string_view, size_t> slot;
  slot.reserve(n);
  std::vector<size_t> target(n);
  std::vector<bool> first(n);
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = slot.try_emplace(obj[i].key, slot.size());
    target[i] = it->second;
    first[i] = fresh;
  }
  if (slot.size() == n) return;
  Object merged(slot.size());
  for (size_t i = 0; i < n; ++i) {
    Member& to = merged[target[i]];
    if (first[i]) to.key = std::move(obj[i].key);
    to.value = std::move(obj[i].value);
  }
  obj = std::move(merged);
}

}  // namespace

// Builds values bottom-up on a stack: the parser reports how many elements an
// array or object had when it ends, and they are the top of the stack then.
// Not file-local, although only this file uses it: the parser that Parser
// keeps is built on it, and a unity build includes this file, where g++
// warns about a file-local type inside a class of an included file.
struct Builder {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  std::vector<Value> values;
  std::vector<std::string> keys;
  // A string, key or number that arrives in pieces (split across chunks, or
  // around escapes).
  std::string piece;

  Builder() {
    values.reserve(64);
    keys.reserve(64);
  }

  std::string take(std::string_view last) {
    if (piece.empty()) return std::string(last);
    piece.append(last);
    std::string s = std::move(piece);
    piece.clear();
    return s;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }

  bool on_array_end(std::size_t n, error_code&) {
    Array arr;
    arr.reserve(n);
    const auto first = values.end() - static_cast<std::ptrdiff_t>(n);
    std::move(first, values.end(), std::back_inserter(arr));
    values.erase(first, values.end());
    values.emplace_back(std::move(arr));
    return true;
  }

  bool on_object_end(std::size_t n, error_code&) {
    Object obj;
    obj.reserve(n);
    const auto first_value = values.end() - static_cast<std::ptrdiff_t>(n);
    const auto first_key = keys.end() - static_cast<std::ptrdiff_t>(n);
    for (size_t i = 0; i < n; ++i) {
      obj.push_back(Member{std::move(first_key[i]), std::move(first_value[i])});
    }
    values.erase(first_value, values.end());
    keys.erase(first_key, keys.end());
    if (n > 1) merge_repeated_keys(obj);
    values.emplace_back(std::move(obj));
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code&) {
    values.emplace_back(take(view(s)));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code&) {
    keys.push_back(take(view(s)));
    return true;
  }

  bool on_number_part(boost::json::string_view s, error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, error_code&) { return number(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, error_code&) { return number(s); }
  bool on_double(double, boost::json::string_view s, error_code&) { return number(s); }
  bool number(boost::json::string_view s) {
    values.emplace_back(Number{take(view(s))});
    return true;
  }

  bool on_bool(bool b, error_code&) {
    values.emplace_back(b);
    return true;
  }
  bool on_null(error_code&) {
    values.emplace_back();
    return true;
  }
  // Comments are not allowed, so these are never called.
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }
};

namespace {

boost::json::parse_options boost_options(const ParseOptions& o) {
  boost::json::parse_options b;
  b.max_depth = o.max_depth;
  b.allow_comments = false;
  b.allow_trailing_commas = false;
  b.allow_invalid_utf8 = false;
  return b;
}

std::string size_text(size_t bytes) {
  constexpr size_t KiB = 1024, MiB = KiB * 1024;
  if (bytes >= MiB && bytes % MiB == 0) return textf("%d МиБ", bytes / MiB);
  if (bytes >= KiB && bytes % KiB == 0) return textf("%d КиБ", bytes / KiB);
  return textf("%d байт", bytes);
}

Error too_large_error(size_t max_bytes) {
  return Error(textf("JSON больше допустимого размера %s", size_text(max_bytes)), &too_large);
}

// Where a syntax error lies in bytes that are not UTF-8: the offset in
// `window` of the sequence's first byte, or nullopt when the fault is another.
// The parser reports the byte where it noticed the fault, which for a sequence
// split between chunks is past its start.
std::optional<size_t> bad_utf8_at(std::string_view window, size_t err) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(window[i]); };
  // A sequence that began before the faulty byte and should have covered it.
  for (size_t k = 1; k < 4 && k <= err; ++k) {
    const size_t i = err - k;
    if (byte(i) < 0x80) break;
    if (byte(i) < 0xC0) continue;
    const size_t len = byte(i) >= 0xF0 ? 4 : byte(i) >= 0xE0 ? 3 : 2;
    size_t next = i;
    if (i + len > err && text::decode_utf8(window, next) == text::kInvalid) return i;
    break;
  }
  if (byte(err) < 0x80) return std::nullopt;
  const size_t len = byte(err) >= 0xF0 ? 4 : byte(err) >= 0xE0 ? 3 : 2;
  if (err + len > window.size()) {
    // A character cut off by the end of the chunk: judge the bytes there are.
    if (byte(err) < 0xC2 || byte(err) > 0xF4) return err;
    for (size_t i = err + 1; i < window.size(); ++i) {
      if ((byte(i) & 0xC0) != 0x80) return err;
    }
    return std::nullopt;
  }
  size_t next = err;
  if (text::decode_utf8(window, next) == text::kInvalid) return err;
  return std::nullopt;
}

// The message for a parser error. `window` holds the bytes around the fault
// (the end of the earlier input and the chunk being read), `err` indexes the
// faulty byte in it (window.size() at the end of input) and `base` is the
// window's offset in the whole input.
Error syntax_error(const error_code& ec, std::string_view window, size_t err, size_t base,
                   const ParseOptions& options) {
  namespace bj = boost::json;
  // People count bytes from one.
  const auto byte_no = [&](size_t i) { return base + i + 1; };
  std::string what;
  if (ec == bj::error::syntax && err < window.size()) {
    const auto c = static_cast<unsigned char>(window[err]);
    if (auto bad = bad_utf8_at(window, err)) {
      what = textf("недопустимая последовательность UTF-8 (байт %d)", byte_no(*bad));
    } else if (c < 0x20 || c == 0x7f) {
      what = textf("недопустимый управляющий символ (байт %d)", byte_no(err));
    } else if (c >= 0x80) {
      // Its bytes may not all be in the window yet, so it is not shown.
      what = textf("неожиданный символ (байт %d)", byte_no(err));
    } else {
      what = textf("неожиданный символ %q (байт %d)", window.substr(err, 1), byte_no(err));
    }
  } else if (ec == bj::error::incomplete || ec == bj::error::syntax) {
    what = "данные оборвались до конца значения";
  } else if (ec == bj::error::too_deep) {
    what = textf("вложенность больше %d уровней (байт %d)", options.max_depth, byte_no(err));
  } else if (ec == bj::error::exponent_overflow) {
    what = textf("слишком большой порядок числа (байт %d)", byte_no(err));
  } else if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape ||
             ec == bj::error::illegal_leading_surrogate ||
             ec == bj::error::illegal_trailing_surrogate) {
    what = textf("неверная последовательность \\u (байт %d)", byte_no(err));
  } else {
    what = textf("%s (байт %d)", ec.message(), byte_no(err));
  }
  return Error("некорректный JSON: " + what);
}

}  // namespace

struct Parser::Impl {
  explicit Impl(const ParseOptions& o) : options(o), parser(boost_options(o)) {}

  ParseOptions options;
  boost::json::basic_parser<Builder> parser;
  size_t seen = 0;       // bytes handed to the parser
  size_t value_end = 0;  // with first_value_only, where the value ended
  bool blank = true;     // nothing but white space so far
  bool done = false;     // first_value_only: the value is complete
  bool finished = false;
  std::optional<Error> error;
  // The last bytes read, enough to find the start of a character that a
  // chunk boundary cut.
  std::string tail;

  Result<void> failed(Error e) {
    error = e;
    return fail(std::move(e));
  }

  Result<void> feed(std::string_view chunk) {
    if (blank) {
      for (char c : chunk) {
        if (!is_json_space(c)) {
          blank = false;
          break;
        }
      }
    }
    error_code ec;
    const size_t used = parser.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) {
      const std::string window = tail + std::string(chunk);
      return failed(syntax_error(ec, window, tail.size() + used, seen - tail.size(), options));
    }
    if (parser.done()) {
      if (options.first_value_only) {
        // The value's last byte is never white space, so trimming what the
        // parser skipped after it finds the value's end.
        size_t end = used;
        while (end > 0 && is_json_space(chunk[end - 1])) --end;
        value_end = seen + end;
        seen += used;
        done = true;
        return ok();
      }
      if (used < chunk.size()) {
        return failed(Error(
            textf("некорректный JSON: лишние данные после значения (байт %d)", seen + used + 1)));
      }
    }
    seen += chunk.size();
    if (chunk.size() >= 3) {
      tail.assign(chunk.end() - 3, chunk.end());
    } else {
      tail.append(chunk);
      if (tail.size() > 3) tail.erase(0, tail.size() - 3);
    }
    return ok();
  }
};

Parser::Parser(const ParseOptions& options) : impl_(std::make_unique<Impl>(options)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

Result<void> Parser::write(std::string_view chunk) {
  Impl& p = *impl_;
  if (p.error) return fail(*p.error);
  if (p.done || chunk.empty()) return ok();
  const size_t cap = p.options.max_bytes;
  if (cap != 0 && chunk.size() > cap - p.seen) {
    // A value that ends within the limit is still good when only its first
    // bytes are wanted.
    if (p.options.first_value_only) {
      ORVANE_TRY(p.feed(chunk.substr(0, cap - p.seen)));
      if (p.done) return ok();
    }
    return p.failed(too_large_error(cap));
  }
  return p.feed(chunk);
}

bool Parser::done() const { return impl_->done; }

size_t Parser::consumed() const { return impl_->done ? impl_->value_end : impl_->seen; }

Result<Value> Parser::finish() {
  Impl& p = *impl_;
  if (p.error) return fail(*p.error);
  if (p.finished) return fail("значение JSON уже получено");
  if (!p.done) {
    error_code ec;
    p.parser.write_some(false, "", 0, ec);
    if (ec) {
      p.error = p.blank ? Error("некорректный JSON: нет данных")
                        : syntax_error(ec, p.tail, p.tail.size(), p.seen - p.tail.size(), p.options);
      return fail(*p.error);
    }
    if (p.options.first_value_only) p.value_end = p.seen;
  }
  p.finished = true;
  return std::move(p.parser.handler().values.back());
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  Parser parser(options);
  ORVANE_TRY(parser.write(text));
  return parser.finish();
}

Result<FirstValue> parse_first(std::string_view text, ParseOptions options) {
  options.first_value_only = true;
  Parser parser(options);
  ORVANE_TRY(parser.write(text));
  Value v = ORVANE_TRY(parser.finish());
  return FirstValue{std::move(v), parser.consumed()};
}

}  // namespace orvane::json
