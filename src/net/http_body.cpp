/*
 * Makes pull sources over a string or an open file; each keeps its position in shared state, so
 * copies of a Reader continue one another rather than start over.
 */
#include "net/http_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/unique_fd.h"

namespace orvane::net {

Reader string_reader(std::string data) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state](std::span<char> buf) -> Result<size_t> {
    auto& [bytes, offset] = *state;
    // For 10 bytes and a 4-byte buffer, successive calls return 4, 4, 2, then 0.
    const size_t n = std::min(buf.size(), bytes.size() - offset);
    std::memcpy(buf.data(), bytes.data() + offset, n);
    offset += n;
    return n;
  };
}

Result<Reader> file_reader(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(textf("открытие %q: %s", path.string(), std::strerror(errno)));
  // std::function demands a copyable callable, hence the shared pointer around the descriptor.
  auto shared = std::make_shared<UniqueFd>(std::move(fd));
  return Reader([shared, shown = path.string()](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(shared->get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal arrived before any byte was read, so retrying loses nothing.
      if (errno == EINTR) continue;
      return fail(textf("чтение %q: %s", shown, std::strerror(errno)));
    }
  });
}

}  // namespace orvane::net
