// The lab server's archive of signed protocol scans for one batch. It holds
// signed documents, so it lives in a private temporary file that has no name
// from the moment it is created: nothing else can open it, and nothing is
// left behind if the program stops half way. Scans are read from it as
// streams, never whole, because one can run to hundreds of megabytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/dir.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "net/http_body.h"

namespace orvane::fendix {

class Session;

// One protocol's scan in the archive.
struct ProtocolScan {
  std::string name;  // the entry's name, sent as the file's name
  int64_t size = 0;  // uncompressed
  // A fresh stream of the scan's bytes; the archive stays open while a
  // stream of it is alive.
  std::function<Result<net::Reader>()> open;
};

class ScanArchive {
 public:
  ScanArchive() = default;
  ScanArchive(const ScanArchive&) = delete;
  ScanArchive& operator=(const ScanArchive&) = delete;
  ~ScanArchive();

  // The scan of protocol `id`; none when the archive had none for it.
  std::optional<ProtocolScan> scan(int64_t id) const;
  // Closes the archive, which removes the file's last trace. Streams still
  // open keep it until they are dropped.
  void close();

 private:
  friend Result<std::unique_ptr<ScanArchive>> open_scan_archive(UniqueFd fd,
                                                                std::span<const int64_t> ids);
  struct State;
  std::shared_ptr<State> state_;
  std::map<int64_t, ProtocolScan> scans_;
};

// Asks the lab server for the scans of `ids` in one archive and indexes it.
// An answer that is no archive but an empty one ("", "[]", "{}", "null")
// means no scans at all. Fails with "Не удалось создать временный файл
// сканов", the lab server's refusal under "Orvane не выдал сканы
// протоколов", "Orvane вернул повреждённый архив сканов", or "Архив содержит
// несколько сканов одного протокола".
// The archive is kept in the system's temporary folder, or in `temp`.
Result<std::unique_ptr<ScanArchive>> download_protocol_scans(Session& session, const Context& ctx,
                                                             std::span<const int64_t> ids);
Result<std::unique_ptr<ScanArchive>> download_protocol_scans(Session& session, const Context& ctx,
                                                             std::span<const int64_t> ids,
                                                             files::Dir& temp);

// Indexes the archive held by `fd` (read from its start, wherever the
// descriptor stands) for the scans of `ids`. An
// entry is a protocol's scan when its name is "<id>.<extension>" with the id
// written canonically, it has no path, it is a regular file, and it is not
// empty; other entries are ignored.
Result<std::unique_ptr<ScanArchive>> open_scan_archive(UniqueFd fd, std::span<const int64_t> ids);

// A new file in `temp`, "orvane-fsa-scans-<random>.zip", created exclusively
// with owner-only access and unlinked at once: only the returned file
// reaches it.
Result<std::unique_ptr<files::File>> create_private_scan_file(files::Dir& temp);
// The same in the system's temporary folder, as a bare descriptor.
Result<UniqueFd> create_private_scan_file();

}  // namespace orvane::fendix
