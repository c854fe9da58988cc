// Reading detached signatures at the size cap: 16 MiB of DER, and the same as
// Base64 text in lines of 64 (about 22 MiB). The DER walk keeps references
// into its input, so reading the identity costs next to nothing beside the
// one copy of the DER that read_detached hands back, and Base64 costs one
// pass of decoding.
//
//   cms_read_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "fakes/signing_tool/tool_store.h"
#include "signature/cms.h"
#include "signature/der.h"

namespace {

using namespace orvane::signature;

using orvane::fakes::signing::tlv;

std::string_view content_of(std::string_view whole) { return der::take(whole)->content; }

// A real signature whose certificate set is padded until the whole DER is
// just under the cap.
std::string signature_at_cap() {
  const auto store = std::filesystem::temp_directory_path() / "cms_read_bench_store";
  std::filesystem::remove_all(store);
  std::filesystem::create_directories(store);
  const std::string thumbprint = orvane::fakes::signing::issue(store, {.subject = {{"CN", "Bench"}}});
  const std::string small = orvane::fakes::signing::sign(store, thumbprint, "data");
  std::filesystem::remove_all(store);

  std::string_view info = content_of(small);
  (void)der::take(info);  // the OID
  std::string_view fields = content_of(content_of(info));
  std::string rest;
  std::string head;
  for (int i = 0; !fields.empty(); ++i) {
    auto e = der::take(fields);
    if (i < 3) head += std::string(e->whole);
    if (i > 3) rest += std::string(e->whole);  // the certificates are replaced
  }
  const size_t room = kMaxSignatureBytes - small.size() - 64;
  const std::string padded = tlv(0xA0, tlv(0x04, std::string(room, 'c')));
  return tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02") +
                       tlv(0xA0, tlv(0x30, head + padded + rest)));
}

const std::string& der_at_cap() {
  static const std::string der = signature_at_cap();
  return der;
}

const std::string& base64_at_cap() {
  static const std::string text = [] {
    const std::string flat = orvane::base64_encode(der_at_cap());
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 64) out += flat.substr(i, 64) + "\r\n";
    return out;
  }();
  return text;
}

void BM_IdentityOfDer(benchmark::State& state) {
  const std::string& der = der_at_cap();
  for (auto _ : state) {
    auto id = read_cms_identity(der);
    if (!id) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void BM_ReadDetachedDer(benchmark::State& state) {
  const std::string& der = der_at_cap();
  for (auto _ : state) {
    auto read = read_detached(der);
    if (!read) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void BM_ReadDetachedBase64(benchmark::State& state) {
  const std::string& text = base64_at_cap();
  if (text.size() > kMaxSignatureText) state.SkipWithError("over the text cap");
  for (auto _ : state) {
    auto read = read_detached(text);
    if (!read) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_IdentityOfDer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDetachedDer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDetachedBase64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
