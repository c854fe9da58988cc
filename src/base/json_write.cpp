// The writers. Output must match Go's encoding/json byte for byte, since the
// files and messages they produce are compared and read by other programs.
#include <array>
#include <string_view>

#include "base/json.h"

namespace orvane::json {

namespace {

// How the string writer treats each byte.
enum : uint8_t {
  kPlain = 0,     // copied as it is
  kEscape = 1,    // ASCII written as an escape
  kMultibyte = 2  // first byte of a UTF-8 sequence, or not UTF-8 at all
};

constexpr std::array<uint8_t, 256> byte_classes(bool html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = t['\\'] = kEscape;
  if (html) t['<'] = t['>'] = t['&'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultibyte;
  return t;
}

constexpr auto plain_classes = byte_classes(false);
constexpr auto html_classes = byte_classes(true);

constexpr char hex_digits[] = "0123456789abcdef";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p (n bytes available), or 0.
// Overlong forms, surrogates and values above U+10FFFF are not well formed.
size_t sequence_length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !continuation(p[2])) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !continuation(p[2]) || !continuation(p[3])) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
  }
  const char u[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
  out.append(u, 6);
}

void append_string(std::string& out, std::string_view s, const WriteOptions& o) {
  const auto& classes = o.escape_html ? html_classes : plain_classes;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  // Bytes from `start` to `i` are copied in one go when something must be
  // replaced or the string ends.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t cls = classes[p[i]];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kMultibyte) {
      const size_t len = sequence_length(p + i, n - i);
      if (len == 0) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd", 6);
        start = ++i;
        continue;
      }
      if (len == 3 && o.escape_line_separators && p[i] == 0xE2 && p[i + 1] == 0x80 &&
          (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        start = i;
        continue;
      }
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    append_escape(out, p[i]);
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// The output size when nothing needs escaping, so the buffer is allocated
// once instead of growing (and being copied) step by step.
size_t estimate(const Value& v, size_t depth, size_t indent) {
  switch (v.kind()) {
    case Kind::null:
    case Kind::boolean:
      return 5;
    case Kind::number:
      return v.number_text().size();
    case Kind::string:
      return v.as_string().size() + 2;
    case Kind::array: {
      size_t n = 2;
      for (const Value& e : v.as_array()) n += 1 + estimate(e, depth + 1, indent);
      return n + v.size() * (1 + (depth + 1) * indent);
    }
    case Kind::object: {
      size_t n = 2;
      for (const Member& m : v.as_object()) n += m.key.size() + 4 + estimate(m.value, depth + 1, indent);
      return n + v.size() * (2 + (depth + 1) * indent);
    }
    case Kind::compact:
      return v.if_compact()->size();
  }
  return 0;
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o) : out_(out), o_(o) {}

  void value(const Value& v, size_t depth) {
    switch (v.kind()) {
      case Kind::null:
        out_.append("null", 4);
        return;
      case Kind::boolean:
        if (v.as_bool()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return;
      case Kind::number:
        out_.append(v.number_text());
        return;
      case Kind::string:
        append_string(out_, v.as_string(), o_);
        return;
      case Kind::array:
        array(v.as_array(), depth);
        return;
      case Kind::object:
        object(v.as_object(), depth);
        return;
      case Kind::compact:
        compact(*v.if_compact(), depth);
        return;
    }
  }

 private:
  void array(const Array& a, size_t depth) {
    out_.push_back('[');
    if (a.empty()) {
      out_.push_back(']');
      return;
    }
    bool first = true;
    for (const Value& v : a) {
      if (!first) out_.push_back(',');
      first = false;
      line(depth + 1);
      value(v, depth + 1);
    }
    line(depth);
    out_.push_back(']');
  }

  void object(const Object& obj, size_t depth) {
    out_.push_back('{');
    if (obj.empty()) {
      out_.push_back('}');
      return;
    }
    bool first = true;
    for (const Member& m : obj) {
      if (!first) out_.push_back(',');
      first = false;
      line(depth + 1);
      append_string(out_, m.key, o_);
      out_.push_back(':');
      if (!o_.indent.empty()) out_.push_back(' ');
      value(m.value, depth + 1);
    }
    line(depth);
    out_.push_back('}');
  }

  // The text is what plain_style writes. Other options differ from it only
  // in white space between tokens and in a few escapes inside strings, so the
  // text is rewritten token by token rather than read back: what it would
  // read back as (U+FFFD for bytes that were not UTF-8) need not write the same.
  void compact(std::string_view t, size_t depth) {
    if (o_.indent.empty() && !o_.escape_html && o_.escape_line_separators) {
      out_.append(t);
      return;
    }
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (in_string) {
        if (c == '\\') {
          const std::string_view escape = t.substr(i, 6);
          if (!o_.escape_line_separators && (escape == "\\u2028" || escape == "\\u2029")) {
            out_.append(escape == "\\u2028" ? "\xE2\x80\xA8" : "\xE2\x80\xA9", 3);
            i += 5;
            continue;
          }
          // The backslash and what follows it; \uXXXX's digits come after as they are.
          out_.append(t.substr(i, 2));
          ++i;
        } else if (c == '"') {
          in_string = false;
          out_.push_back(c);
        } else if (o_.escape_html && (c == '<' || c == '>' || c == '&')) {
          append_escape(out_, static_cast<unsigned char>(c));
        } else {
          out_.push_back(c);
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string = true;
          out_.push_back(c);
          break;
        case '[':
        case '{':
          out_.push_back(c);
          if (i + 1 < t.size() && (t[i + 1] == ']' || t[i + 1] == '}')) {
            out_.push_back(t[++i]);
          } else {
            line(++depth);
          }
          break;
        case ']':
        case '}':
          line(--depth);
          out_.push_back(c);
          break;
        case ',':
          out_.push_back(c);
          line(depth);
          break;
        case ':':
          out_.push_back(c);
          if (!o_.indent.empty()) out_.push_back(' ');
          break;
        default:
          out_.push_back(c);
      }
    }
  }

  // A new line at `depth` when indenting; nothing in compact form.
  void line(size_t depth) {
    if (o_.indent.empty()) return;
    out_.push_back('\n');
    for (size_t k = 0; k < depth; ++k) out_.append(o_.indent);
  }

  std::string& out_;
  const WriteOptions& o_;
};

}  // namespace

void write_to(std::string& out, const Value& v, const WriteOptions& options) {
  if (v.is_array() || v.is_object() || v.is_compact()) {
    const size_t n = estimate(v, 0, options.indent.size());
    // A little room for escapes.
    out.reserve(out.size() + n + n / 16 + 2);
  }
  Writer(out, options).value(v, 0);
  if (options.final_newline) out.push_back('\n');
}

std::string write(const Value& v, const WriteOptions& options) {
  std::string out;
  write_to(out, v, options);
  return out;
}

void write_string(std::string& out, std::string_view s, const WriteOptions& options) {
  append_string(out, s, options);
}

}  // namespace orvane::json
