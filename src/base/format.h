// printf-style formatting with the verbs the program's message texts are
// written in, so that each text stands in the code exactly as users see it:
//   %s  text as it is (an error: its message)
//   %q  text in double quotes, with quotes, backslashes and non-printable
//       characters escaped (see quote())
//   %v  the natural form of any value
//   %d  a decimal integer
//   %x  lower-case hexadecimal of an integer or of the bytes of a text (%X upper)
//   %f  a decimal fraction (%.2f and the like)
//   %w  an error's message; errorf() also keeps the error as a cause
//   %%  a percent sign
// Flags "-", "+", "0", " " and width/precision work as in printf for d, x, f, s.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace orvane {

// One argument of textf/errorf, captured by reference for the call.
class FormatArg {
 public:
  enum class Kind { text, signed_int, unsigned_int, floating, boolean, error };

  FormatArg(std::string_view v) : kind_(Kind::text), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::text), text_(v) {}
  FormatArg(const char* v) : kind_(Kind::text), text_(v ? v : "") {}
  FormatArg(bool v) : kind_(Kind::boolean), u_(v) {}
  FormatArg(char v) : kind_(Kind::signed_int), i_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FormatArg(T v) : kind_(Kind::signed_int), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::unsigned_int), u_(v) {}
  FormatArg(double v) : kind_(Kind::floating), f_(v) {}
  FormatArg(const Error& e) : kind_(Kind::error), error_(&e) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t as_signed() const { return i_; }
  uint64_t as_unsigned() const { return u_; }
  double as_double() const { return f_; }
  const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* error_ = nullptr;
};

namespace format_check {

// What each verb accepts, decided from the argument types at compile time.
// FormatArg::Kind is not usable here because the check must not depend on
// constructing the arguments.
enum class Kind : unsigned char { text, signed_int, unsigned_int, floating, boolean, error };

template <class T>
consteval Kind kind_of() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) return Kind::boolean;
  else if constexpr (std::same_as<U, char> || std::signed_integral<U>) return Kind::signed_int;
  else if constexpr (std::unsigned_integral<U>) return Kind::unsigned_int;
  else if constexpr (std::floating_point<U>) return Kind::floating;
  else if constexpr (std::derived_from<U, Error>) return Kind::error;
  else return Kind::text;
}

enum class Problem { none, no_verb, unknown_verb, missing_argument, extra_argument, wrong_argument };

constexpr bool accepts(char verb, Kind k) {
  const bool integer = k == Kind::signed_int || k == Kind::unsigned_int;
  switch (verb) {
    case 'v': return true;
    case 's': return !integer;
    case 'w': return k == Kind::error;
    case 'q': return k == Kind::text || k == Kind::error;
    case 'd': return integer;
    case 'x': case 'X': return integer || k == Kind::text;
    case 'f': case 'g': case 'e': return k == Kind::floating;
    case 't': return k == Kind::boolean;
    default: return false;
  }
}

// Walks the format as the formatter does and reports the first mistake that
// would otherwise show up in a user's text as "%!".
constexpr Problem problem(std::string_view format, std::span<const Kind> kinds) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    if (i < format.size() && format[i] == '%') continue;
    while (i < format.size() && (format[i] == '-' || format[i] == '+' || format[i] == '0' || format[i] == ' ')) ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && format[i] == '.') {
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i >= format.size()) return Problem::no_verb;
    const char verb = format[i];
    if (std::string_view("vswqdxXfget").find(verb) == std::string_view::npos) return Problem::unknown_verb;
    if (next >= kinds.size()) return Problem::missing_argument;
    if (!accepts(verb, kinds[next++])) return Problem::wrong_argument;
  }
  return next < kinds.size() ? Problem::extra_argument : Problem::none;
}

// Not constexpr on purpose: reaching one of these while checking a literal
// format stops the build, and the function's name says what is wrong.
void format_ends_inside_a_directive();
void format_has_an_unknown_verb();
void format_has_more_verbs_than_arguments();
void format_has_more_arguments_than_verbs();
void format_verb_does_not_fit_its_argument();

}  // namespace format_check

// A format text not known at compile time, formatted without the check.
struct RuntimeFormat {
  std::string_view text;
};
inline RuntimeFormat runtime_format(std::string_view text) { return {text}; }

// A format text checked against the types of the arguments that go with it,
// when it is a literal; see format_check::problem for the rules.
template <class... A>
class CheckedFormat {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval CheckedFormat(const S& text) : text_(text) {
    constexpr format_check::Kind kinds[] = {format_check::kind_of<A>()..., format_check::Kind::text};
    using P = format_check::Problem;
    switch (format_check::problem(text_, std::span<const format_check::Kind>(kinds, sizeof...(A)))) {
      case P::none: break;
      case P::no_verb: format_check::format_ends_inside_a_directive(); break;
      case P::unknown_verb: format_check::format_has_an_unknown_verb(); break;
      case P::missing_argument: format_check::format_has_more_verbs_than_arguments(); break;
      case P::extra_argument: format_check::format_has_more_arguments_than_verbs(); break;
      case P::wrong_argument: format_check::format_verb_does_not_fit_its_argument(); break;
    }
  }
  CheckedFormat(RuntimeFormat format) : text_(format.text) {}

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <class... A>
using FormatText = CheckedFormat<std::type_identity_t<A>...>;

// Formats `format` with `args`. A verb without an argument prints
// "%!v(MISSING)"; surplus arguments are appended as "%!(EXTRA ...)", so a
// wrong runtime format shows in the text instead of crashing.
std::string vtextf(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string textf(FormatText<A...> format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return vtextf(format.text(), std::span<const FormatArg>(list, sizeof...(A)));
}

// Formats an error message; every error argument given to "%w" becomes a cause
// of the result, so what it carries (codes, HTTP status) stays testable.
Error verrorf(std::string_view format, std::span<const FormatArg> args,
              const ErrorCode* code = nullptr);

template <class... A>
Error errorf(FormatText<A...> format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return verrorf(format.text(), std::span<const FormatArg>(list, sizeof...(A)));
}

// Quotes a text: double quotes around it; `"` and `\` escaped; \a \b \f \n \r
// \t \v for those controls; other non-printable characters as \xNN (below
// U+0080), \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.
// Printable characters, Cyrillic included, stay as they are.
std::string quote(std::string_view text);

}  // namespace orvane

// Like ORVANE_TRY, but the error is returned wrapped in context:
//   auto text = ORVANE_TRY_WITH(files::read(path), "%s: %w", path.string());
// formats the context with the arguments given and the error last, for its
// "%w".
#define ORVANE_TRY_WITH(expr, format, ...)                                          \
  __extension__({                                                                   \
    auto&& orvane_try_result_ = (expr);                                             \
    if (!orvane_try_result_)                                                        \
      return ::orvane::fail(::orvane::errorf(format, __VA_OPT__(__VA_ARGS__, )      \
                                             std::move(orvane_try_result_).error())); \
    std::move(orvane_try_result_).value();                                          \
  })
