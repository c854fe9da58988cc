// Reading the store's own records back from JSON: each field with the kind it
// must have. Keys a record does not define are left alone, so a newer
// program's additions do not make an older one refuse the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"

namespace orvane::archive::record_json {

inline Error wrong_kind(std::string_view key) { return Error(textf("неверный тип значения %q", key)); }

inline Result<const json::Object*> object(const json::Value& v) {
  const json::Object* obj = v.if_object();
  if (obj == nullptr) return fail(std::string("ожидался объект JSON"));
  return obj;
}

// Absent and null leave `out` as it was.
inline Result<void> text(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return fail(wrong_kind(key));
  out = v->as_string();
  return ok();
}

inline Result<void> flag(const json::Value& obj, std::string_view key, std::optional<bool>& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_bool()) return fail(wrong_kind(key));
  out = v->as_bool();
  return ok();
}

inline Result<void> integer(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return ok();
  const auto n = v->to_int64();
  if (!n) return fail(wrong_kind(key));
  out = *n;
  return ok();
}

// RFC 3339; absent leaves the zero time, which every reader refuses where a
// time is required.
inline Result<void> time(const json::Value& obj, std::string_view key, SysTime& out) {
  std::string s;
  ORVANE_TRY(text(obj, key, s));
  if (s.empty()) return ok();
  const ZonedTime t = ORVANE_TRY_WITH(parse_rfc3339(s), "%s: %w", std::string(key));
  out = t.time;
  return ok();
}

inline Result<const json::Array*> array(const json::Value& obj, std::string_view key) {
  static const json::Array empty;
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return &empty;
  if (!v->is_array()) return fail(wrong_kind(key));
  return v->if_array();
}

inline Result<void> texts(const json::Value& obj, std::string_view key, std::vector<std::string>& out) {
  const json::Array* a = ORVANE_TRY(array(obj, key));
  for (const json::Value& item : *a) {
    if (!item.is_string()) return fail(wrong_kind(key));
    out.push_back(item.as_string());
  }
  return ok();
}

}  // namespace orvane::archive::record_json
