// Small JSON helpers the simulator's route files share.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "fakes/http_server.h"

namespace orvane::fakes::sim {

inline json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value v = json::Object{};
  for (const auto& [k, value] : members) v.set(k, value);
  return v;
}

// The header of every JSON answer.
inline const Headers kJson = {{"Content-Type", "application/json"}};

inline json::Value error_body(std::string_view text) { return object_of({{"error", text}}); }

// A positive identifier written canonically (as a number or a text), else 0:
// the lab server is as strict about identifiers as the program.
inline int64_t id_of(const json::Value& v) {
  const std::string text = json::text_of(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return 0;
  return std::to_string(n) == text ? n : 0;
}

}  // namespace orvane::fakes::sim
