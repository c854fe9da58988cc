// A journal archive is a file a lab sends to support, opened there with the
// shared key, so its payload is whatever someone with the program sealed.
// What must hold: bytes not sealed with the key never open; a sealed payload
// opens whole or not at all, within its limits; and what opens, written
// again as an archive, opens as the same journal with the same exchanges.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "fendix/desktop/internal/journal_archive.h"

namespace crypto = orvane::crypto;
namespace fendix = orvane::fendix;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The archive file around `payload`, sealed as the program seals one.
std::string sealed(std::string_view payload) {
  std::string out("ORVJ");
  out.push_back('\0');
  out.push_back(static_cast<char>(fendix::kArchiveVersion));
  out.append(32, 'S');
  const std::string header = out;
  const std::string nonce(crypto::kGcmNonceSize, 'N');
  out += nonce;
  std::string body(payload);
  auto key = crypto::hkdf_sha256(fendix::kDefaultArchiveKeyMaterial, header.substr(6), fendix::kArchiveKeyInfo);
  auto tag = crypto::aes256gcm_seal(key, nonce, header, body);
  out += body;
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  require(!fendix::decode_archive(std::string(input), fendix::kDefaultArchiveKeyMaterial).has_value());

  auto opened = fendix::decode_archive(sealed(input), fendix::kDefaultArchiveKeyMaterial);
  if (!opened) {
    require(opened.error().message() == fendix::kInvalidArchiveText);
    return 0;
  }
  const auto& journal = opened->view.journal;
  require(!journal.empty() && journal.size() <= fendix::kArchiveEntryLimit);
  std::set<std::string> ids;
  for (const auto& entry : journal) require(ids.insert(entry.id).second);

  std::vector<fendix::ArchiveRecord> records;
  for (const auto& entry : journal) {
    auto found = opened->exchanges.find(entry.id);
    records.push_back({entry, found == opened->exchanges.end() ? std::vector<fendix::FgisExchange>{}
                                                               : found->second});
  }
  auto written = fendix::encode_archive(std::move(records), fendix::kDefaultArchiveKeyMaterial);
  require(written.has_value());
  auto again = fendix::decode_archive(std::move(*written), fendix::kDefaultArchiveKeyMaterial);
  require(again.has_value());
  require(again->view.to_json() == opened->view.to_json());
  for (const auto& [id, exchanges] : opened->exchanges) {
    auto found = again->exchanges.find(id);
    require(found != again->exchanges.end() && found->second.size() == exchanges.size());
  }
  return 0;
}
