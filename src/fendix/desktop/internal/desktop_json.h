// Reading the Desktop's records (settings, journal entries) from JSON objects
// written by this program or sent by its page. Unknown keys are ignored so
// that a file written by a newer version still opens; a known key holding the
// wrong kind of value is an error, because guessing would silently change
// what the user set. A null value counts as an absent key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::fendix::detail {

class FieldReader {
 public:
  // `what` names the record in error texts ("settings.json", "запись журнала").
  FieldReader(const json::Value& object, std::string what);

  bool has(std::string_view key) const;
  void text(std::string_view key, std::string& out);
  void boolean(std::string_view key, bool& out);
  void optional_boolean(std::string_view key, std::optional<bool>& out);
  void integer(std::string_view key, int64_t& out);
  void optional_integer(std::string_view key, std::optional<int>& out);
  void texts(std::string_view key, std::vector<std::string>& out);
  void object(std::string_view key, std::optional<json::Value>& out);

  // The first problem met, if any.
  Result<void> result() const;

 private:
  const json::Value* field(std::string_view key) const;
  void wrong(std::string_view key);

  const json::Value& object_;
  std::string what_;
  std::optional<Error> error_;
};

}  // namespace orvane::fendix::detail
