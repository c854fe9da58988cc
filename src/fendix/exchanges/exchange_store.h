// The FGIS exchanges kept beside the journal: one file per journal entry in
// the folder "exchanges", within a size budget, with every request body sealed
// to the vendor's support so that what lies on the lab's disk (and what the
// lab hands over in an exported journal) shows the request to support only.
//
// The store keeps no lock of its own: its owner (the Desktop) calls it under
// the lock that also guards the journal, whose order decides what pruning
// keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fendix/exchanges/exchange_capture.h"

namespace orvane::fendix {

// The public key support opens sealed requests with, as 43 characters of
// unpadded base64url. Not a secret: whoever has it can only seal.
inline constexpr std::string_view kSupportPublicKey = "-d1_HEUQKXcR1R2M31812rnGh0qNvMwtpLb87ePo5AU";
// How a sealed request begins; what follows names the key and holds the box.
inline constexpr std::string_view kSealedRequestPrefix = "ORVANECLIENT1.";

// The store's budget in total, and the most read of one file.
inline constexpr uint64_t kExchangeStoreLimit = 33554432;

inline constexpr std::string_view kExchangeFolderName = "exchanges";

// The exchange file of a journal entry: the lower-case hexadecimal SHA-256 of
// its ID and ".json".
std::string exchange_name(std::string_view id);
// Whether a name in the folder is one of the store's files (the caller checks
// that it is a regular file): 69 characters, 64 hexadecimal digits, ".json".
bool is_exchange_name(std::string_view name);

// The stored record of an exchange; a member of the wrong type is an error,
// unknown members are ignored.
Result<FgisExchange> exchange_from_json(const json::Value& v);

// The request of `exchange` sealed to `public_key` (32 raw bytes):
// "ORVANECLIENT1.", 16 hexadecimal digits naming the key, ".", the sealed box
// in unpadded base64url. The box holds {"schema":3,"source":"Orvane Fendix",
// "method","path","requestBody"}.
Result<std::string> seal_support_request(std::string_view public_key,
                                         const FgisExchange& exchange);
// What support does with a sealed request: the message inside, given the
// secret key (32 raw bytes). Fails when the text is not a sealed request, was
// sealed to another key, or was changed.
Result<std::string> open_support_request(std::string_view sealed, std::string_view secret_key);

// Seals every request that is not yet sealed (markers have none) and clears
// every plain request body. `support_key` is the public key as text. Returns
// whether anything changed.
Result<bool> protect_exchanges(std::vector<FgisExchange>& exchanges, std::string_view support_key);

struct ProtectedExchanges {
  std::vector<FgisExchange> exchanges;
  bool changed = false;  // protecting them changed what the file holds
};
// Reads an exchange file (at most kExchangeStoreLimit bytes), and protects
// what it holds: a file from before sealing comes back sealed.
Result<ProtectedExchanges> read_protected_exchanges(const std::filesystem::path& path,
                                                    std::string_view support_key);

class ExchangeStore {
 public:
  // `folder` is the "exchanges" folder of the profile; it is made by the
  // first save.
  ExchangeStore(std::filesystem::path folder, std::string support_key);

  const std::filesystem::path& folder() const { return folder_; }

  // Stores the exchanges (stored record form) of the entry `id`, protected.
  // Nothing to do for an empty ID or list.
  Result<void> save(std::string_view id, const std::vector<json::Value>& exchanges);
  // The exchanges of the entry `id`; none when the store has no file for it.
  Result<std::vector<FgisExchange>> read(std::string_view id) const;
  // At start: learns the files' sizes, seals files written before sealing
  // existed, and prunes to the journal `ids` (newest first).
  Result<void> index(const std::vector<std::string>& ids);
  // Keeps the files of the newest entries of `ids` (newest first) within
  // `limit` bytes, stopping at the first that does not fit; every other file
  // the store knows is deleted.
  Result<void> prune(const std::vector<std::string>& ids, uint64_t limit);
  // The store's files in the folder now; none when there is no folder.
  Result<std::vector<std::string>> list() const;
  // Deletes the named files (gone already is fine), all of them even when
  // some fail; the failures are returned together.
  Result<void> remove(const std::vector<std::string>& names);
  // Forgets every file (the journal they belonged to is gone).
  void forget() { sizes_.clear(); }

  const std::map<std::string, uint64_t>& sizes() const { return sizes_; }

 private:
  Result<void> write(const std::string& name, const std::vector<FgisExchange>& exchanges);
  Result<uint64_t> size_of(const std::string& name) const;

  const std::filesystem::path folder_;
  const std::string support_key_;
  std::map<std::string, uint64_t> sizes_;  // by file name
};

}  // namespace orvane::fendix
