#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json.h"
#include "base/text.h"

namespace orvane::json {

namespace {

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view s) {
  size_t i = 0;
  const auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  const auto digits = [&] {
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    return true;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Roughly the power of ten of a number's magnitude: positive for numbers of at
// least 1, otherwise zero or negative. Only its sign is used.
long long decimal_order(std::string_view s) {
  size_t i = s.front() == '-' ? 1 : 0;
  long long order = 0;
  bool significant = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (significant || s[i] != '0') significant = true, ++order;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (significant) continue;
      if (s[i] == '0') --order;
      else significant = true;
    }
  }
  if (!significant) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    long long e = 0;
    for (; i < s.size(); ++i) e = std::min(e * 10 + (s[i] - '0'), 1'000'000'000'000LL);
    order += negative ? -e : e;
  }
  return order;
}

template <class T>
std::optional<T> whole_number(const Number* n) {
  if (!n) return std::nullopt;
  const std::string& s = n->text;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

extern const ErrorCode too_large{"json.too_large"};

Value::Value(double d) {
  if (!std::isfinite(d)) return;
  // Go switches to exponent form outside [1e-6, 1e21) and writes the exponent
  // with as few digits as possible, which to_chars does not.
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  const size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  data_ = Number{std::move(text)};
}

Number Value::signed_number(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number{std::string(buf, r.ptr)};
}

Number Value::unsigned_number(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Number{std::string(buf, r.ptr)};
}

std::optional<Value> Value::number(std::string_view text) {
  if (!is_number_text(text)) return std::nullopt;
  return Value(Number{std::string(text)});
}

std::optional<int64_t> Value::to_int64() const { return whole_number<int64_t>(if_number()); }

std::optional<uint64_t> Value::to_uint64() const { return whole_number<uint64_t>(if_number()); }

std::optional<double> Value::to_double() const {
  const Number* n = if_number();
  if (!n) return std::nullopt;
  const std::string& s = n->text;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Like Go's ParseFloat: too small is zero, too large is an error.
    if (decimal_order(s) > 0) return std::nullopt;
    return s.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value& Value::get(std::string_view key) const {
  static const Value null_value;
  const Value* v = find(key);
  return v ? *v : null_value;
}

Value& Value::set(std::string key, Value value) {
  if (is_null()) data_ = Object();
  Object& o = as_object();
  for (Member& m : o) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  o.push_back(Member{std::move(key), std::move(value)});
  return o.back().value;
}

bool Value::erase(std::string_view key) {
  Object* o = if_object();
  if (!o) return false;
  for (auto it = o->begin(); it != o->end(); ++it) {
    if (it->key == key) {
      o->erase(it);
      return true;
    }
  }
  return false;
}

Value& Value::push(Value value) {
  if (is_null()) data_ = Array();
  Array& a = as_array();
  a.push_back(std::move(value));
  return a.back();
}

size_t Value::size() const noexcept {
  if (const Array* a = if_array()) return a->size();
  if (const Object* o = if_object()) return o->size();
  return 0;
}

Value Value::compact(const Value& v) {
  if (!v.is_array() && !v.is_object()) return v;
  // The writer reserves room for escapes; kept text should cost its size.
  std::string text = write(v, plain_style);
  text.shrink_to_fit();
  return Value(Compact{std::move(text)});
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_compact() != b.is_compact()) {
    const Value& compact = a.is_compact() ? a : b;
    const Value& other = a.is_compact() ? b : a;
    if (!other.is_array() && !other.is_object()) return false;
    return *compact.if_compact() == write(other, plain_style);
  }
  return a.data_ == b.data_;
}

std::string text_of(const Value& v) {
  if (const std::string* s = v.if_string()) return std::string(text::trim_space(*s));
  if (const Number* n = v.if_number()) return n->text;
  return {};
}

std::string text_of(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  return v ? text_of(*v) : std::string();
}

}  // namespace orvane::json
