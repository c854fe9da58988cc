// Implements the transfers of feed.h: the feed read into memory under its cap,
// the package streamed to a private file and hashed on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "net/url.h"
#include "selfupdate/feed.h"
#include "selfupdate/internal/feed_texts.h"
#include "selfupdate/internal/fetch.h"

namespace orvane::selfupdate {

namespace fs = std::filesystem;

namespace {

// Runs two transfers on one pattern: a Fetch whose callbacks judge the answer's head and take its
// chunks, sent under a child context with its own time limit. fetch_feed gathers the chunks in a
// string, while download counts, hashes and writes them through Staging. After send, both look
// first at the callbacks' own error, then at the transport's, then at what arrived. Staging
// removes the package folder on every way out of download except the last, where size, digest,
// disk sync and context have passed and keep is called.
constexpr auto kFeedLimit = std::chrono::seconds(20);
constexpr auto kPackageLimit = std::chrono::seconds(600);

// Lets the caller's callbacks see the answer's head and body, and keeps an
// error of our own apart from the transport's.
class Fetch final : public net::ResponseHandler {
 public:
  std::function<Result<void>(const net::HttpResponseHead&)> on_head;
  std::function<Result<Next>(std::string_view)> on_body;
  std::optional<Error> own;

  Result<void> head(const net::HttpResponseHead& head) override {
    auto r = on_head(head);
    if (!r) own = r.error();
    return r;
  }
  Result<Next> body(std::string_view chunk) override {
    auto r = on_body(chunk);
    if (!r) own = r.error();
    return r;
  }
};

// A failed transfer as the user is told: by what ended it.
Error transport_error(const Context& ctx, std::string_view subject, const Error& cause) {
  // The context's own error is wrapped here instead of cause, so callers can still tell a
  // cancellation from a timeout.
  if (auto err = ctx.err()) {
    if (err->is(errc::cancelled)) return Error::wrap(std::string(texts::kCancelled), *err);
    return Error::wrap(std::string(texts::kDeadline), *err);
  }
  return Error::wrap(textf("Не удалось загрузить %s Fendix по HTTPS", subject), cause);
}

Result<void> check_status(int status, std::string_view subject, bool feed) {
  // Only 200 passes, so 204 or 206 fails too. A 404 has its own text for the feed alone; for the
  // package it ends in the general text with its number.
  if (status == 200) return ok();
  if (feed && status == 404) return fail(Error::http_status(std::string(texts::kFeedMissing), status));
  if (status >= 300 && status < 400) {
    return fail(Error::http_status(std::string(texts::kRedirect), status));
  }
  return fail(
      Error::http_status(textf("Не удалось получить %s Fendix (HTTP %d)", subject, status), status));
}

Result<net::HttpRequest> make_request(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (url.empty() || !parsed || parsed->hostname().empty()) {
    return fail(std::string(texts::kRequest));
  }
  net::HttpRequest request;
  request.url = std::string(url);
  // Size and digest are taken over the bytes as they arrive, so a compressed answer would not
  // match the signed values.
  request.headers.push_back({"Accept-Encoding", "identity"});
  return request;
}

std::shared_ptr<const net::HttpClient> or_default(std::shared_ptr<const net::HttpClient> client) {
  return client ? std::move(client) : net::HttpClient::system_default();
}

Result<void> write_all(int fd, std::string_view data) {
  // write may take less than it was given: if 1000 of 4096 bytes go out, the next round offers the
  // remaining 3096. A result of 0 counts as a failure, which keeps the loop from spinning.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(texts::kSync));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// The package's file while it is written; removes its folder unless kept.
class Staging {
 public:
  ~Staging() {
    fd_.reset();
    // folder_ is set only after mkdir has succeeded, so a folder this object did not create is
    // never removed. The error_code form keeps file system errors from being thrown out of the
    // destructor.
    if (!folder_.empty() && !kept_) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }
  Result<void> open(const fs::path& parent, std::string_view file) {
    fs::path folder = parent / ("fendix-update-" + random_id());
    if (::mkdir(folder.c_str(), 0700) != 0) return fail(std::string(texts::kTempFolder));
    folder_ = folder;
    path_ = folder / std::string(file);
    auto fd = files::open_exclusive(path_, 0600);
    if (!fd) return fail(std::string(texts::kTempFile));
    fd_ = std::move(*fd);
    return ok();
  }
  bool opened() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  Result<void> finish() {
    if (::fsync(fd_.get()) != 0) return fail(std::string(texts::kSync));
    // release gives up ownership before the close, so the destructor cannot close the same
    // descriptor number again, even when close fails.
    if (::close(fd_.release()) != 0) return fail(std::string(texts::kClose));
    return ok();
  }
  fs::path keep() {
    kept_ = true;
    return path_;
  }

 private:
  fs::path folder_;
  fs::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// Ends a timer context when the transfer is over, after its outcome has been
// read from it.
struct CancelOnExit {
  Canceller cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

Result<std::string> fetch_feed(const Context& parent, std::shared_ptr<const net::HttpClient> client,
                               std::string_view url) {
  auto request = ORVANE_TRY(make_request(url));
  auto [ctx, cancel] = parent.with_timeout(kFeedLimit);
  CancelOnExit release_timer{cancel};
  std::string body;
  bool too_large = false;
  Fetch fetch;
  fetch.on_head = [&](const net::HttpResponseHead& head) {
    return check_status(head.status, texts::kFeedSubject, true);
  };
  fetch.on_body = [&](std::string_view chunk) -> Result<net::ResponseHandler::Next> {
    // Takes at most one byte past the cap: with 262000 bytes held, a chunk of 1000 adds 145 and
    // makes 262145. The body never grows beyond that, so the subtraction cannot wrap.
    body.append(chunk.substr(0, kMaxFeedBytes + 1 - body.size()));
    if (body.size() > kMaxFeedBytes) {
      too_large = true;
      return net::ResponseHandler::Next::enough;
    }
    return net::ResponseHandler::Next::more;
  };
  auto sent = or_default(std::move(client))->send(ctx, request, fetch);
  if (fetch.own) return fail(*fetch.own);
  if (!sent) return fail(transport_error(ctx, texts::kFeedSubject, sent.error()));
  if (too_large) return fail(std::string(texts::kTooLarge));
  return body;
}

Result<fs::path> download(const Context& parent, std::shared_ptr<const net::HttpClient> client,
                          const Release& release, const fs::path& folder) {
  if (release.url.empty()) return fail(std::string(texts::kUnconfirmed));
  if (folder.empty()) return fail(std::string(texts::kNoFolder));
  auto request = ORVANE_TRY(make_request(release.url));
  auto [ctx, cancel] = parent.with_timeout(kPackageLimit);
  CancelOnExit release_timer{cancel};

  const uint64_t size = release.package.size;
  uint64_t received = 0;
  crypto::Sha256 hash;
  Staging staging;
  Fetch fetch;
  fetch.on_head = [&](const net::HttpResponseHead& head) -> Result<void> {
    ORVANE_TRY(check_status(head.status, texts::kPackageSubject, false));
    // The header may be missing, and the count of received bytes then decides. If present, it must
    // be a number to its last character: 1048576x yields 1048576 but leaves end short and is
    // refused.
    if (const std::string* length = net::find_header(head.headers, "Content-Length")) {
      uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec != std::errc() || end != length->data() + length->size() || declared != size) {
        return fail(std::string(texts::kSize));
      }
    }
    // The folder is made only once the head is accepted, so a refused answer creates nothing on
    // disk.
    return staging.open(folder, release.package.file);
  };
  fetch.on_body = [&](std::string_view chunk) -> Result<net::ResponseHandler::Next> {
    // One byte past the signed size is enough to know it does not match.
    if (received + chunk.size() > size) return fail(std::string(texts::kSize));
    received += chunk.size();
    hash.update(chunk);
    ORVANE_TRY(write_all(staging.fd(), chunk));
    return net::ResponseHandler::Next::more;
  };
  auto sent = or_default(std::move(client))->send(ctx, request, fetch);
  if (fetch.own) return fail(*fetch.own);
  if (!sent) {
    // The text for a broken download is kept for a file that was begun and is still short while
    // the context is live; other failures go through transport_error.
    if (!ctx.done() && staging.opened() && received < size) {
      return fail(Error::wrap(std::string(texts::kBroken), sent.error()));
    }
    return fail(transport_error(ctx, texts::kPackageSubject, sent.error()));
  }
  if (!staging.opened() || received != size) return fail(std::string(texts::kSize));
  if (hash.finish() != release.sha256()) return fail(std::string(texts::kDigest));
  ORVANE_TRY(staging.finish());
  // A cancellation during the final sync still counts: returning without keep lets Staging remove
  // the file, although it was verified.
  if (ctx.done()) {
    return fail(transport_error(ctx, texts::kPackageSubject, Error::cancelled()));
  }
  return staging.keep();
}

}  // namespace orvane::selfupdate
