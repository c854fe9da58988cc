/*
 * Expands printf-style formats into text and quotes strings for display. A single loop walks the
 * format, parses each directive into flags, width, precision and verb, pairs it with the next
 * argument and passes both to one formatter, which pads the result. A directive that does not fit
 * its argument becomes a "%!" note in the output, so a bad format never stops the call. The text
 * and the error entry points share that loop; they differ only in whether errors given to %w are
 * collected as causes. Nothing is kept between calls.
 */
#include "base/format.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <utf8proc.h>

#include "base/text.h"

namespace orvane {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` hex digits, highest first, keeping leading zeros: 0x1F with 4 digits
// gives "001f". Bits above that width are dropped, so the caller picks a width that holds the
// value.
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexLower[(v >> shift) & 0xF];
}

struct Directive {
  bool minus = false, plus = false, zero = false, space = false;
  // -1 means "not given", which differs from 0: "%.0f" prints no decimals, while "%f" falls back
  // to 6.
  int width = -1;
  int precision = -1;
  char verb = 0;
};

std::string type_name(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::text: return "string";
    case FormatArg::Kind::signed_int: return "int";
    case FormatArg::Kind::unsigned_int: return "uint";
    case FormatArg::Kind::floating: return "float64";
    case FormatArg::Kind::boolean: return "bool";
    case FormatArg::Kind::error: return "error";
  }
  return "?";
}

// The value without flags, width or precision, used for %v and inside the "%!" notes. Floating
// values take fmt's shortest form that reads back as the same number, so 0.1 prints as "0.1".
std::string natural(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::text: return std::string(a.text());
    case FormatArg::Kind::signed_int: return fmt::format("{}", a.as_signed());
    case FormatArg::Kind::unsigned_int: return fmt::format("{}", a.as_unsigned());
    case FormatArg::Kind::floating: return fmt::format("{}", a.as_double());
    case FormatArg::Kind::boolean: return a.as_unsigned() ? "true" : "false";
    case FormatArg::Kind::error: return a.error()->message();
  }
  return {};
}

// Reports a verb that does not suit its argument and still shows the value: %d given the text abc
// yields "%!d(string=abc)". Width and flags are not applied here.
std::string bad_verb(const Directive& s, const FormatArg& a) {
  return fmt::format("%!{}({}={})", s.verb, type_name(a), natural(a));
}

// Pads to the width in characters; zero padding goes after a sign.
std::string pad(std::string body, const Directive& s, bool numeric) {
  // Must come before the cast to size_t below, where -1 would turn into a huge width.
  if (s.width < 0) return body;
  const size_t len = text::length(body);
  if (len >= static_cast<size_t>(s.width)) return body;
  const size_t fill = s.width - len;
  // "-" is tested before "0" because zeros added on the right would change the number: "%-05d" of
  // 42 gives "42" and three spaces.
  if (s.minus) return body + std::string(fill, ' ');
  if (s.zero && numeric) {
    // Zeros go behind the sign: "%05d" of -42 has a fill of 2 and becomes "-0042", not "00-42".
    const size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(sign, std::string(fill, '0'));
    return body;
  }
  return std::string(fill, ' ') + body;
}

// Expects digits without a sign. A minus wins over the "+" flag, and "+" wins over the space flag.
std::string with_sign(std::string digits, bool negative, const Directive& s) {
  if (negative) return "-" + digits;
  if (s.plus) return "+" + digits;
  if (s.space) return " " + digits;
  return digits;
}

std::string format_one(const Directive& s, const FormatArg& a) {
  using K = FormatArg::Kind;
  const bool integer = a.kind() == K::signed_int || a.kind() == K::unsigned_int;
  const bool negative = a.kind() == K::signed_int && a.as_signed() < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude,
  // 2^63, does not fit in int64_t.
  const uint64_t magnitude = a.kind() == K::signed_int
                                 ? (negative ? 0 - static_cast<uint64_t>(a.as_signed())
                                             : static_cast<uint64_t>(a.as_signed()))
                                 : a.as_unsigned();
  switch (s.verb) {
    case 'v':
    case 's':
    case 'w': {
      // %s refuses integers, as format_check::accepts does at compile time; %v goes on to print
      // them in decimal.
      if (s.verb == 's' && integer) return bad_verb(s, a);
      if (integer) return pad(with_sign(fmt::format("{}", magnitude), negative, s), s, true);
      std::string body = natural(a);
      if (s.precision >= 0 && a.kind() == K::text) {
        size_t i = 0;
        // Precision counts characters, not bytes, so the cut never splits one: "%.2s" of a
        // Cyrillic word keeps 4 bytes.
        for (int n = 0; n < s.precision && i < body.size(); ++n) text::decode_utf8(body, i);
        body.resize(i);
      }
      return pad(std::move(body), s, false);
    }
    case 'q':
      if (a.kind() == K::text || a.kind() == K::error) return pad(quote(natural(a)), s, false);
      return bad_verb(s, a);
    case 'd':
      if (!integer) return bad_verb(s, a);
      return pad(with_sign(fmt::format("{}", magnitude), negative, s), s, true);
    case 'x':
    case 'X': {
      std::string body;
      if (integer) {
        body = s.verb == 'x' ? fmt::format("{:x}", magnitude) : fmt::format("{:X}", magnitude);
        return pad(with_sign(std::move(body), negative, s), s, true);
      }
      if (a.kind() != K::text) return bad_verb(s, a);
      // Text is dumped byte by byte, two digits each: "Hi" gives "4869".
      for (unsigned char ch : a.text()) append_hex(body, ch, 2);
      if (s.verb == 'X') {
        for (char& ch : body) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      return pad(std::move(body), s, false);
    }
    case 'f':
    case 'g':
    case 'e': {
      double v;
      if (a.kind() == K::floating) v = a.as_double();
      else return bad_verb(s, a);
      // The number is formatted without its sign, which with_sign adds back so that the "+" and
      // space flags work. signbit also catches negative zero, which a comparison with 0 would
      // miss.
      const int prec = s.precision >= 0 ? s.precision : 6;
      std::string body;
      if (s.verb == 'f') body = fmt::format("{:.{}f}", std::abs(v), prec);
      else if (s.verb == 'e') body = fmt::format("{:.{}e}", std::abs(v), prec);
      else body = s.precision >= 0 ? fmt::format("{:.{}g}", std::abs(v), prec) : fmt::format("{}", std::abs(v));
      return pad(with_sign(std::move(body), std::signbit(v), s), s, true);
    }
    case 't':
      if (a.kind() != K::boolean) return bad_verb(s, a);
      return pad(natural(a), s, false);
    default:
      return bad_verb(s, a);
  }
}

// Shared by vtextf and verrorf: formats and collects the errors given to %w.
std::string format_collect(std::string_view format, std::span<const FormatArg> args,
                           std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next_arg = 0;
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c != '%') {
      const size_t end = format.find('%', i);
      const size_t stop = end == std::string_view::npos ? format.size() : end;
      out.append(format.substr(i, stop - i));
      i = stop;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive s;
    // A "0" here is a flag, not part of the width: "%05d" sets `zero` and leaves 5 for the width.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') s.minus = true;
      else if (f == '+') s.plus = true;
      else if (f == '0') s.zero = true;
      else if (f == ' ') s.space = true;
      else break;
    }
    auto read_number = [&](int& into) {
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          // The cap keeps the next multiplication by 10 within int however many digits the format
          // has, and bounds the padding a format can ask for.
          into = std::min(into * 10 + (format[i] - '0'), 1000000);
          ++i;
        }
      }
    };
    read_number(s.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so "%.f" prints no decimals.
      s.precision = 0;
      read_number(s.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb may be a multi-byte character in a malformed format; take one
    // whole character so the output stays valid UTF-8.
    size_t verb_end = i;
    text::decode_utf8(format, verb_end);
    s.verb = format[i];
    const std::string_view verb_text = format.substr(i, verb_end - i);
    i = verb_end;
    if (next_arg >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next_arg++];
    if (verb_text.size() != 1) {
      // Directive::verb holds a single byte, so a longer verb is reported here from its full text
      // instead of through format_one.
      out += fmt::format("%!{}({}={})", verb_text, type_name(a), natural(a));
      continue;
    }
    // Only %w records a cause; an error printed with %v or %s leaves just its message.
    if (s.verb == 'w' && a.kind() == FormatArg::Kind::error && wrapped) wrapped->push_back(*a.error());
    out += format_one(s, a);
  }
  // Also runs after a format that ended inside a directive: "%5" with the integer 3 gives
  // "%!(NOVERB)%!(EXTRA int=3)".
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      out += type_name(args[k]) + "=" + natural(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string vtextf(std::string_view format, std::span<const FormatArg> args) {
  return format_collect(format, args, nullptr);
}

// Causes are kept in the order their %w verbs appear in the format.
Error verrorf(std::string_view format, std::span<const FormatArg> args, const ErrorCode* code) {
  std::vector<Error> wrapped;
  std::string message = format_collect(format, args, &wrapped);
  return Error::with_causes(std::move(message), std::move(wrapped), code);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // decode_utf8 moves `i` on, so the start is kept to copy the character's own bytes or to show
    // a byte that did not decode.
    const size_t start = i;
    const char32_t cp = text::decode_utf8(s, i);
    if (cp == text::kInvalid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
      continue;
    }
    if (printable(cp)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    // `continue` moves on to the next character of the text, while `break` only leaves the switch
    // for the numeric escapes below.
    switch (cp) {
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace orvane
