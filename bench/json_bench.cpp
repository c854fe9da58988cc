// Reading and writing speed of the JSON facility on a large mixed document,
// next to Python's json module on the same file for scale.
//
//   json_bench [file.json] [iterations]
//
// Without a file a document of about 40 MB is generated (records with Cyrillic
// and escaped text, numbers of every form, nesting) and left in the temporary
// folder for the comparison.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"

namespace {

using orvane::json::Value;

// Measures how fast json::parse and json::write handle one document, either read from a given file
// or built here from a fixed seed. One Random passes by reference through the helpers, so adding
// or removing a draw changes everything generated after it. Parsing runs first because the writing
// loop needs the tree it leaves behind. The last text written must parse back to an equal tree
// before a rate is printed; only then does Python time the same file. The seed must not be zero,
// since shifts and xors would keep it zero for good.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15u;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // n must be at least 1, as the remainder by zero is undefined; results run from 0 to n - 1.
  size_t below(size_t n) { return next() % n; }
};

// Quotes, backslashes, a tab and a newline force escapes in the written JSON, while Cyrillic and
// the emoji bring two-byte and four-byte UTF-8.
const char* const kWords[] = {
    "поверка", "калибровка", "протокол", "измерение", "эталон", "лаборатория",
    "ISO/IEC",  "17025",      "прибор",   "manometer", "Δt",     "±0,5 °C",
    "<b>",      "&amp;",      "\"цитата\"", "путь\\к\\файлу", "tab\there", "line\nbreak",
    "ООО «Ромашка»", "№ 42", "😀", "emoji", "x", "Санкт-Петербург",
};

std::string words(Random& r, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[r.below(std::size(kWords))];
  }
  return s;
}

// Case 2 gives two decimals (1234567 becomes 12345.67) and case 3 tiny values (500 becomes 5e-7).
Value number(Random& r) {
  switch (r.below(6)) {
    case 0:
      return Value(static_cast<int64_t>(r.below(1000000)));
    case 1:
      return Value(-static_cast<int64_t>(r.below(100000)));
    case 2:
      return Value(static_cast<double>(r.below(10000000)) / 100);
    case 3:
      return Value(static_cast<double>(r.below(1000)) * 1e-9);
    case 4:
      // At least 21 digits, too many for a 64-bit integer, so this number is made from its text.
      return *Value::number("12345678901234567890" + std::to_string(r.below(1000)));
    default:
      return *Value::number("1.50");
  }
}

Value record(Random& r, size_t id) {
  orvane::json::Object o;
  o.reserve(12);
  o.push_back({"id", Value(static_cast<int64_t>(id))});
  o.push_back({"name", words(r, 3)});
  o.push_back({"comment", words(r, 2 + r.below(12))});
  o.push_back({"price", number(r)});
  o.push_back({"quantity", number(r)});
  o.push_back({"active", r.below(2) == 0});
  o.push_back({"deleted", nullptr});
  orvane::json::Array tags;
  // The count is drawn once, in the loop's initialiser, giving 0 to 4 tags; drawing it in the
  // condition would change the limit on each pass.
  for (size_t i = 0, n = r.below(5); i < n; ++i) tags.emplace_back(words(r, 1));
  o.push_back({"tags", std::move(tags)});
  orvane::json::Array items;
  for (size_t i = 0, n = r.below(4); i < n; ++i) {
    // Braced initialisers are evaluated left to right, so the draws for value, unit and limits
    // come in a fixed order.
    items.emplace_back(orvane::json::Object{
        {"n", Value(static_cast<int64_t>(i))},
        {"value", number(r)},
        {"unit", words(r, 1)},
        {"limits", orvane::json::Array{number(r), number(r)}},
    });
  }
  o.push_back({"items", std::move(items)});
  o.push_back({"meta", orvane::json::Object{{"source", "fgis"}, {"checked", r.below(2) == 1}}});
  return Value(std::move(o));
}

std::string generate(size_t target_bytes) {
  Random r;
  Value list = orvane::json::Array();
  std::string probe;
  size_t size = 0;
  for (size_t id = 1; size < target_bytes; ++id) {
    Value rec = record(r, id);
    probe.clear();
    orvane::json::write_to(probe, rec);
    // Adds one byte for the separator. The sum is an estimate, because the whole document is
    // written afterwards with file_style.
    size += probe.size() + 1;
    list.push(std::move(rec));
  }
  Value doc = orvane::json::Object{{"generated", "json_bench"}, {"records", std::move(list)}};
  return orvane::json::write(doc, orvane::json::file_style);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max turns that into one run; without a run
  // there would be no tree to write.
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string path;
  std::string text;
  if (argc > 1) {
    path = argv[1];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    text = generate(40'000'000);
    path = (std::filesystem::temp_directory_path() / "orvane_json_bench.json").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Both rates divide by the size of the input text, even for writing, and the Python script does
  // the same, which keeps the two lines comparable.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document: %s, %.1f MB, best of %d runs\n", path.c_str(), mb, iterations);

  // Larger than any real run, so the first measurement replaces it.
  double parse_best = 1e9;
  double write_best = 1e9;
  Value doc;
  std::string out;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = orvane::json::parse(text);
    // The time is taken before the result is checked, and the previous tree is replaced further
    // down, so neither counts as parsing.
    parse_best = std::min(parse_best, seconds_since(t0));
    if (!v) {
      std::fprintf(stderr, "parse failed: %s\n", v.error().message().c_str());
      return 1;
    }
    doc = std::move(*v);
  }
  for (int i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    out = orvane::json::write(doc, orvane::json::plain_style);
    write_best = std::min(write_best, seconds_since(t0));
  }
  auto again = orvane::json::parse(out);
  if (!again || *again != doc) {
    std::fprintf(stderr, "written document does not read back the same\n");
    return 1;
  }
  std::printf("ours:   parse %7.1f MB/s   write %7.1f MB/s\n", mb / parse_best, mb / write_best);
  // Python writes to the same output from its own process; text still buffered here could
  // otherwise appear after its line.
  std::fflush(stdout);

  // Compact output without ASCII escaping is what our plain writer makes.
  const std::string python =
      "python3 -c '\n"
      "import json, sys, time\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "n = int(sys.argv[2])\n"
      "mb = len(data) / 1e6\n"
      "p = w = 1e9\n"
      "for _ in range(n):\n"
      "    t = time.perf_counter(); v = json.loads(data); p = min(p, time.perf_counter() - t)\n"
      "for _ in range(n):\n"
      "    t = time.perf_counter()\n"
      "    s = json.dumps(v, ensure_ascii=False, separators=(\",\", \":\"))\n"
      "    w = min(w, time.perf_counter() - t)\n"
      "print(\"python: parse %7.1f MB/s   write %7.1f MB/s\" % (mb / p, mb / w))\n"
      "' '" +
      path + "' " + std::to_string(iterations);
  // A missing python3 or a failed script only gives a message; the exit code depends on our own
  // reading and writing.
  if (std::system(python.c_str()) != 0) std::fprintf(stderr, "python3 comparison failed\n");
  return 0;
}
