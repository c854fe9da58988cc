// Redaction time of bodies of 256 KiB and 512 KiB (JSON, plain text, HTML):
// the time must grow in step with the size, never faster, since FGIS answers
// of half a megabyte are redacted while the command that got them waits.
//
//   redaction_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/json.h"
#include "fendix/exchanges/internal/redaction.h"

namespace {

using namespace orvane;
using namespace orvane::fendix;

// Times ExchangeRedactor::response_body over generated text, HTML and JSON bodies of several
// sizes. Each builder starts its own Random from the same seed, so a body does not depend on which
// benchmarks are selected or in what order they run. The bodies are cached and shared, then
// wrapped as complete answers and redacted repeatedly by one common redactor. Throughput is
// reported beside the real input and output sizes, so time growing in step with size shows as a
// steady rate.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15u;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t below(size_t n) { return next() % n; }
};

// tok-SECRET-1 and SeSsIoN-42 are also given to the redactor below; change them in both places or
// the bodies no longer contain its known values.
const char* const kWords[] = {"поверка",
                              "калибровка",
                              "протокол",
                              "измерение",
                              "эталон",
                              "лаборатория",
                              "ISO/IEC",
                              "17025",
                              "прибор",
                              "manometer",
                              "±0,5 °C",
                              "№ 42",
                              "ООО «Ромашка»",
                              "x",
                              "СНИЛС 123-456-789 01",
                              "ivanov@lab.example.ru",
                              "Bearer abcdefghijklmnop",
                              "https://fgis.example/api/v1/x?session=SeSsIoN-42",
                              "token=tok-SECRET-1",
                              "12345678901",
                              "AT&amp;T",
                              "&laquo;кавычки&raquo;"};

std::string sentence(Random& rnd) {
  std::string out;
  // Draws the length once, 3 to 10 words; each word is followed by a space, the last one too.
  for (size_t n = 3 + rnd.below(8); n > 0; --n) {
    out += kWords[rnd.below(std::size(kWords))];
    out += ' ';
  }
  return out;
}

std::string text_body(size_t size) {
  Random rnd;
  std::string out;
  while (out.size() < size) out += sentence(rnd) + "\n";
  // The cut may fall inside a multi-byte character. The loop after it drops all trailing non-ASCII
  // bytes, whole letters included, so the body ends on ASCII and can be slightly shorter than
  // asked.
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
  return out;
}

std::string html_body(size_t size) {
  Random rnd;
  static const char* const kTags[] = {"p", "div", "td", "span", "li", "b"};
  std::string out = "<html><head><title>Ошибка</title><style>p{}</style></head><body>";
  while (out.size() + 64 < size) {
    const char* tag = kTags[rnd.below(std::size(kTags))];
    out += std::string("<") + tag + " class=\"c" + std::to_string(rnd.below(9)) + "\">" +
           sentence(rnd) + "</" + tag + ">";
    // About one element in fifty is followed by a script. No entry of kWords has an apostrophe, so
    // the quoted string stays closed.
    if (rnd.below(50) == 0) out += "<script>var t = '" + sentence(rnd) + "';</script>";
  }
  return out + "</body></html>";
}

std::string json_body(size_t size) {
  Random rnd;
  json::Array items;
  size_t written = 0;
  // Stops 400 bytes early to leave room for the last item, though a long one can still pass the
  // requested size.
  while (written + 400 < size) {
    json::Value item = json::Object{};
    item.set("id", json::Value(static_cast<int64_t>(rnd.below(1000000))));
    item.set("name", json::Value(sentence(rnd)));
    item.set("password", json::Value("p4ss"));
    json::Value nested = json::Object{};
    nested.set("comment", json::Value(sentence(rnd)));
    nested.set("values", json::Value(json::Array{json::Value(1.5), json::Value("12345678901")}));
    item.set("details", std::move(nested));
    // Must be measured before the item is moved into the array; the extra byte is for the comma.
    written += json::write(item).size() + 1;
    items.push_back(std::move(item));
  }
  return json::write(json::Value(std::move(items)));
}

const ExchangeRedactor& redactor() {
  // Built on first use and then shared by all benchmarks, so its construction is not repeated for
  // each body.
  static const ExchangeRedactor r({"tok-SECRET-1", "Bearer tok-SECRET-1"},
                                  {{"session", "SeSsIoN-42"}, {"page", "2"}});
  return r;
}

void run(benchmark::State& state, const std::string& body, std::string_view media) {
  ExchangeResponsePrefix prefix;
  prefix.data = body;
  prefix.total = body.size();
  // With total equal to the data's size, this presents the body as a complete answer, not one cut
  // short.
  prefix.eof = true;
  size_t out = 0;
  for (auto _ : state) {
    auto preview = redactor().response_body(prefix, media);
    out = preview.text.size();
    // Keeps the compiler from discarding the preview, whose text is otherwise used only for its
    // length.
    benchmark::DoNotOptimize(preview);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // The builders only come close to the requested size, so the actual one is shown.
  state.counters["in_KiB"] = static_cast<double>(body.size()) / 1024;
  state.counters["out_KiB"] = static_cast<double>(out) / 1024;
}

// Bodies are made once per size; the JSON ones stay below the 512 KiB limit,
// past which a JSON answer is not previewed at all.
const std::string& body(std::string (*make)(size_t), int64_t kib) {
  // The library may call a benchmark function several times while settling its iteration count;
  // the cache avoids rebuilding the body. Map elements do not move on insertion, so returned
  // references stay valid.
  static std::map<std::pair<void*, int64_t>, std::string> made;
  // The builder is part of the key, otherwise text and HTML of 256 KiB would share one body.
  auto key = std::pair{reinterpret_cast<void*>(make), kib};
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, make(static_cast<size_t>(kib) * 1024)).first;
  return it->second;
}

void BM_Json(benchmark::State& state) {
  run(state, body(json_body, state.range(0)), "application/json");
}
void BM_Text(benchmark::State& state) { run(state, body(text_body, state.range(0)), "text/plain"); }
void BM_Html(benchmark::State& state) { run(state, body(html_body, state.range(0)), "text/html"); }

// 500 KiB is 512,000 bytes, 12,288 below the limit, which leaves ample room for a last item that
// runs over.
BENCHMARK(BM_Json)->Arg(250)->Arg(500)->Unit(benchmark::kMillisecond);
// Past 512 KiB the capture never hands over more, but the larger sizes show
// whether the growth stays in step once the body no longer fits the caches.
BENCHMARK(BM_Text)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Html)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
