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

// Formats `format` with `args`. A verb without an argument prints
// "%!v(MISSING)"; surplus arguments are appended as "%!(EXTRA ...)", so a wrong
// call shows in the text instead of crashing.
std::string vtextf(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string textf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return vtextf(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// Formats an error message; every error argument given to "%w" becomes a cause
// of the result, so what it carries (codes, HTTP status) stays testable.
Error verrorf(std::string_view format, std::span<const FormatArg> args,
              const ErrorCode* code = nullptr);

template <class... A>
Error errorf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return verrorf(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// Quotes a text: double quotes around it; `"` and `\` escaped; \a \b \f \n \r
// \t \v for those controls; other non-printable characters as \xNN (below
// U+0080), \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.
// Printable characters, Cyrillic included, stay as they are.
std::string quote(std::string_view text);

}  // namespace orvane
