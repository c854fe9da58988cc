// The lab server's archive of scans is read entry by entry and streamed to
// FGIS. Whatever the archive holds, an indexed scan is named after its
// protocol, and its stream yields exactly the size it was indexed with or
// fails: a scan sent to FGIS is never longer or shorter than announced.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fendix/protocols/internal/scan_archive.h"

namespace fendix = orvane::fendix;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("scans", MFD_CLOEXEC);
  require(fd >= 0);
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    require(n > 0);
    done += static_cast<size_t>(n);
  }

  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 12; ++id) ids.push_back(id);
  auto archive = fendix::open_scan_archive(orvane::UniqueFd(fd), ids);
  if (!archive) return 0;

  for (int64_t id : ids) {
    auto scan = (*archive)->scan(id);
    if (!scan) continue;
    const std::string prefix = std::to_string(id) + ".";
    require(scan->name.starts_with(prefix) && scan->size > 0);
    auto reader = scan->open();
    if (!reader) continue;
    std::array<char, 4096> buf;
    uint64_t total = 0;
    bool failed = false;
    while (true) {
      auto n = (*reader)(buf);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      total += *n;
      require(total <= static_cast<uint64_t>(scan->size));
    }
    require(failed || total == static_cast<uint64_t>(scan->size));
  }
  (*archive)->close();
  return 0;
}
