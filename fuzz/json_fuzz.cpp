// The JSON reader faces every body a page, FGIS or the lab server sends. What
// must hold: the three ways of reading (whole, streamed in pieces, first value
// only) agree; a value read, written and read again is the same value; the
// byte cap is never passed.
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace json = orvane::json;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = json::parse(text);

  // Streamed in pieces cut where the first byte says.
  size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  json::Parser parser;
  bool stream_ok = true;
  for (size_t at = 0; at < size && stream_ok; at += piece) {
    stream_ok = parser.write(text.substr(at, piece)).has_value();
  }
  if (!stream_ok) {
    require(!whole.has_value());
  } else {
    auto streamed = parser.finish();
    require(whole.has_value() == streamed.has_value());
    if (whole) require(*whole == *streamed);
  }

  if (whole) {
    for (const auto& style : {json::plain_style, json::indented_style}) {
      std::string written = json::write(*whole, style);
      auto again = json::parse(written);
      require(again.has_value());
      require(*again == *whole);
      require(json::write(*again, style) == written);
    }
  }

  // The first value alone: what it took reads back as that same value.
  auto first = json::parse_first(text);
  if (first) {
    require(first->consumed <= size);
    auto alone = json::parse(text.substr(0, first->consumed));
    require(alone.has_value() && *alone == first->value);
    if (whole) require(*whole == first->value);
  }

  // A cap below the input's size is refused as too large, never read past.
  if (size > 1) {
    json::ParseOptions capped{.max_bytes = size - 1};
    auto over = json::parse(text, capped);
    require(!over.has_value());
    if (whole) require(over.error().is(json::too_large));
  }
  return 0;
}
