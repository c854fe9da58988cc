// The FGIS directory reader fed any bytes. What must hold: the reply read in
// two pieces, split anywhere, reads as it does whole; every row it keeps is
// an object with a set "id", a valid instrument identifier when ids are
// strict; and the rows written back as a list read back as the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "fendix/directories/internal/directory_rows.h"
#include "fendix/directories/internal/directory_values.h"

namespace {

using orvane::fendix::decode_directory_rows;
using orvane::fendix::DirectoryRowReader;
namespace json = orvane::json;

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks strictness and the split; the rest is the reply.
  const bool strict = (data[0] & 1) != 0;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = raw.empty() ? 0 : (data[0] >> 1) % (raw.size() + 1);

  const auto whole = decode_directory_rows(raw, strict);
  DirectoryRowReader reader(strict);
  auto split = [&]() -> orvane::Result<json::Value> {
    ORVANE_TRY(reader.write(raw.substr(0, cut)));
    ORVANE_TRY(reader.write(raw.substr(cut)));
    return reader.finish();
  }();
  check(whole.has_value() == split.has_value());
  if (!whole) {
    check(whole.error().message() == split.error().message());
    return 0;
  }
  check(json::write(*whole) == json::write(*split));
  for (const json::Value& kept : whole->as_array()) {
    check(kept.is_compact());
    const auto row = json::parse(*kept.if_compact());
    check(row && row->is_object() && json::write(*row) == *kept.if_compact());
    const json::Value* id = row->find("id");
    check(id && !id->is_null());
    if (strict) check(orvane::fendix::directory_positive_id(*id).has_value());
  }
  const auto again = decode_directory_rows(json::write(*whole), strict);
  check(again && json::write(*again) == json::write(*whole));
  return 0;
}
