// The journal archive (".orvj"): the journal with its FGIS exchanges in one
// encrypted and authenticated file, the way a lab hands its history to
// support. Layout: "ORVJ", 0x00, the format version (1), a 32-byte random
// salt (these 38 bytes are the header, authenticated as additional data), a
// 12-byte random nonce, then the AES-256-GCM ciphertext of the payload and its
// 16-byte tag. The key is HKDF-SHA-256 of the key
// material with the header's salt. The payload is one archive record per
// line, JSON with &, < and > left as they are.
//
// The key material is the same on every installation that keeps the default
// setting, so any of them reads the others' archives: the encryption guards
// against accidental reading and change, not against someone who has the
// program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fendix/desktop/internal/desktop_journal.h"
#include "fendix/exchanges/exchange_capture.h"

namespace orvane::fendix {

// The archive key material of an installation that never changed it: 64
// hexadecimal characters, used as their ASCII bytes.
inline constexpr std::string_view kDefaultArchiveKeyMaterial =
    "33a9c096a085444ccee0dc57adce1f3c03a3522510368aae5ab73117674ded44";
// Names the application and the format version in the key derivation.
inline constexpr std::string_view kArchiveKeyInfo = "Orvane Fendix journal archive v1";

inline constexpr size_t kArchiveHeaderSize = 38;
inline constexpr uint8_t kArchiveVersion = 1;
inline constexpr size_t kArchiveLimit = 67108864;
inline constexpr size_t kArchiveEntryLimit = 50000;
inline constexpr size_t kArchiveRecordTokens = 511;
inline constexpr size_t kArchiveRecordExchanges = 17;

inline constexpr std::string_view kInvalidArchiveText =
    "Файл повреждён или не является журналом Orvane Fendix";
inline constexpr std::string_view kArchiveVersionText =
    "Версия файла .orvj не поддерживается. Проверьте обновления Fendix";

// One line of the payload: {"entry": ..., "exchanges": [...]}, the exchanges
// left out when there are none.
struct ArchiveRecord {
  DesktopEntry entry;
  std::vector<FgisExchange> exchanges;
};

// What the window shows of an opened archive.
struct JournalView {
  std::string name;  // the file's name without its folder
  std::vector<DesktopEntry> journal;
  // {"name", "journal"}, the entries with their staff issues.
  json::Value to_json() const;
};

struct JournalArchive {
  JournalView view;
  std::map<std::string, std::vector<FgisExchange>> exchanges;  // by entry ID
};

// The whole archive file for `records`, or "Журнал превышает 64 МиБ". Each
// record is let go of once it is written, so a full journal is not held
// twice.
Result<std::string> encode_archive(std::vector<ArchiveRecord> records,
                                   std::string_view key_material);
// The archive in `data`, accepted whole or refused whole: kInvalidArchiveText
// for anything damaged or not an archive, kArchiveVersionText for another
// format version. `data` is decrypted where it lies.
Result<JournalArchive> decode_archive(std::string data, std::string_view key_material);
// Whether a line ends within kArchiveRecordTokens JSON tokens (every brace,
// bracket, key and value counts), looked at before it is decoded, so that a
// line cannot make the decoder build a large value.
bool bounded_archive_record(std::string_view line);

}  // namespace orvane::fendix
