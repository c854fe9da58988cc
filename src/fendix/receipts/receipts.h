// The reconciliation journal: receipts written before and after every change
// the bridge makes in FGIS, so that a change whose answer was lost (timeout,
// broken connection, the program stopped) is reconciled by a later run
// instead of being made twice. One journal per lab server, FGIS address and
// laboratory; a batch holds its lock from start to end, so two windows or
// processes never work on the same items at once. Shared with the other
// operations that change FGIS records (verification records and absences),
// which keep their receipts in the same journal under their own keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/dir.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/session/session.h"

namespace orvane::fendix {

// One item in flight.
struct SyncReceipt {
  std::string phase;        // "pending": FGIS asked, answer not confirmed; "confirmed"
  int64_t external_id = 0;  // the FGIS record, once known
  std::string scan_id;      // the uploaded scan in FGIS file storage
  std::string number;       // the protocol number, or a record's fingerprint
  std::string date;         // YYYY-MM-DD

  friend bool operator==(const SyncReceipt&, const SyncReceipt&) = default;
};

// "phase" always; the other members only when set, in the order above.
json::Value to_json(const SyncReceipt& receipt);

// The open journal of one connection, holding its cross-process lock until
// release() or destruction. Used by one task at a time (a batch runs its
// items in turn), so it has no lock of its own in memory.
class SyncReceipts {
 public:
  SyncReceipts(const SyncReceipts&) = delete;
  SyncReceipts& operator=(const SyncReceipts&) = delete;

  std::optional<SyncReceipt> get(std::string_view action, int64_t id) const;

  // Each change writes the whole file and takes effect in memory once the
  // file is replaced. On failure ("Не удалось сохранить журнал сверки") the
  // caller stops its batch; the file and the memory keep what they had,
  // unless the file was already replaced and only the flush of its folder
  // failed (files::not_durable): then memory takes the change too, since it
  // must say what the file says.
  Result<void> put(std::string_view action, int64_t id, const SyncReceipt& receipt);
  Result<void> remove(std::string_view action, int64_t id);
  // A deleted FGIS draft settles its "removeProt" receipt and the receipts of
  // every protocol that was sent as that draft, in one write.
  Result<void> finish_removal(int64_t fid);

  // Keyed "<action>:<decimal id>", e.g. "sendProt:1234".
  const std::map<std::string, SyncReceipt>& entries() const { return entries_; }
  const std::filesystem::path& path() const { return path_; }

  // Lets other holders in; the lock file stays on disk. Changes after this
  // fail: without the lock another process may be rewriting the same file.
  void release() { lock_.release(); }

 private:
  friend Result<std::unique_ptr<SyncReceipts>> open_receipts(const Session& session,
                                                             std::shared_ptr<files::Dir> folder);
  SyncReceipts(std::shared_ptr<files::Dir> folder, std::string name, files::Lock lock,
               std::map<std::string, SyncReceipt> entries);

  Result<void> commit(std::map<std::string, SyncReceipt> next);

  std::shared_ptr<files::Dir> folder_;
  std::string name_;
  std::filesystem::path path_;
  files::Lock lock_;
  std::map<std::string, SyncReceipt> entries_;
};

// Opens the session's journal under "<root>/receipts" (or in `folder` when
// one is given), taking its lock without waiting: a batch already running on
// the same connection gives "Для этого подключения уже выполняется операция"
// (errc::busy).
Result<std::unique_ptr<SyncReceipts>> open_receipts(const Session& session,
                                                    std::shared_ptr<files::Dir> folder = nullptr);

// The form of a lab server or FGIS address that names its journal, so that
// spellings of one address ("HTTPS://Host:443/api/" and "https://host/api")
// share one.
std::string receipt_endpoint(std::string_view raw);

}  // namespace orvane::fendix
