#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "net/pem.h"
#include "net/url.h"

namespace orvane::net {

const ErrorCode certificate_unverified{"certificate_unverified"};
const ErrorCode tunnel_refused{"tunnel_refused"};
const ErrorCode socks5_methods_refused{"socks5_methods_refused"};
const ErrorCode socks5_login_refused{"socks5_login_refused"};

namespace {

constexpr std::string_view kVerifyFailed = "не удалось проверить сертификат сервера";
constexpr std::string_view kRequestFailed = "не удалось выполнить защищённый запрос";

// Far more than any set of roots; a bigger file is not one.
constexpr size_t kRootsFileLimit = 64 << 20;
// libcurl's receive and send buffers. Its defaults (16 KiB and 64 KiB) cost
// a callback per few packets on a fast link; a quarter megabyte keeps a
// gigabit transfer cheap without holding much per request.
constexpr long kBufferSize = 256 << 10;
// Idle handle pairs (and so their connections) kept per client; more than a
// peer's concurrent requests ever need.
constexpr size_t kIdleLimit = 8;

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}


struct Transfer {
  const Context* ctx = nullptr;
  const HttpRequest* request = nullptr;
  ResponseHandler* handler = nullptr;

  HttpResponseHead head;
  bool head_done = false;
  std::optional<Error> callback_error;  // from the body's Reader or the handler
  bool stopped = false;                 // the handler had enough
  bool cancelled = false;               // ctx ended
  uint64_t body_sent = 0;
  std::optional<Clock::time_point> request_sent_at;
  char error_text[CURL_ERROR_SIZE] = {};
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new head: an interim answer (100 Continue) or the final one.
    t.head = {};
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
      }
      t.head.status = status;
    }
    return len;
  }
  if (line.empty()) {
    if (t.head.status < 200 || t.head_done) return len;
    t.head_done = true;
    if (auto r = t.handler->head(t.head); !r) {
      t.callback_error = std::move(r).error();
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& value = t.head.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.head.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.ctx->done()) {
    t.cancelled = true;
    return 0;
  }
  auto next = t.handler->body(std::string_view(data, size * count));
  if (!next) {
    t.callback_error = std::move(next).error();
    return 0;
  }
  if (*next == ResponseHandler::Next::enough) {
    t.stopped = true;
    return 0;
  }
  return size * count;
}

size_t on_read(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.ctx->done()) {
    t.cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  size_t want = size * count;
  const auto& length = t.request->body_length;
  if (length) {
    // Never more than was announced: the peer would read the rest as the
    // next request.
    const uint64_t left = *length - t.body_sent;
    if (left == 0) {
      t.request_sent_at = t.ctx->clock()->now();
      return 0;
    }
    want = static_cast<size_t>(std::min<uint64_t>(want, left));
  }
  auto n = t.request->body(std::span<char>(data, want));
  if (!n) {
    t.callback_error = std::move(n).error();
    return CURL_READFUNC_ABORT;
  }
  t.body_sent += *n;
  if (*n == 0 || (length && t.body_sent == *length)) t.request_sent_at = t.ctx->clock()->now();
  return *n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.ctx->done()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

// Called once the connection is ready and the request about to go: for a
// request without a body that is when the wait for the answer starts.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.request->body) t.request_sent_at = t.ctx->clock()->now();
  return CURL_PREREQFUNC_OK;
}

bool is_verification_failure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR ||
         code == CURLE_SSL_INVALIDCERTSTATUS;
}

Error transport_error(std::string_view message, std::string detail,
                      const ErrorCode* code = nullptr) {
  return Error::wrap(std::string(message), Error(std::move(detail)), code);
}

// What the proxy said when libcurl gave up on it; read before the handle is
// reset for reuse.
struct ProxyOutcome {
  long connect_status = 0;  // the answer to CONNECT; 0 when none was sent
  long socks_error = CURLPX_OK;
};

ProxyOutcome proxy_outcome(CURL* easy) {
  ProxyOutcome out;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &out.connect_status);
  curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &out.socks_error);
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equal_fold(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> check_proxy_url(std::string_view proxy_url) {
  auto url = parse_url(proxy_url);
  if (!url || url->hostname().empty() || !url->opaque.empty() ||
      !(url->path.empty() || url->path == "/") || url->has_query || url->has_fragment) {
    return fail("некорректный адрес прокси");
  }
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" &&
      url->scheme != "socks5h") {
    return fail("укажите HTTP, HTTPS или SOCKS5 прокси");
  }
  return ok();
}

// One multi handle with its one easy handle. The multi handle owns the
// connection cache, so a pair taken from the idle list brings its open
// connections with it; each request gets a multi of its own so that it can
// be woken (curl_multi_wakeup) the moment its Context ends. Not file-local,
// although nothing else uses it: the client keeps these in a member, and a
// unity build includes this file, where g++ warns about a file-local type
// inside a class of an included file.
struct CurlHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  uint64_t generation = 0;

  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct HttpClient::Impl {
  HttpClientOptions options;
  // System roots plus the CA file's certificates; null: libcurl's own roots.
  std::shared_ptr<const std::string> roots;
  // The proxy as libcurl reads it; SOCKS5 names go to the proxy to resolve,
  // as the lab's network may not resolve them itself.
  std::string curl_proxy;

  // Guards idle and generation; held only to move handles in and out.
  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<CurlHandles>> idle;
  mutable uint64_t generation = 0;

  std::unique_ptr<CurlHandles> take() const {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<CurlHandles>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    std::lock_guard lock(mu);
    h->generation = generation;
    return h;
  }

  void give_back(std::unique_ptr<CurlHandles> h) const {
    curl_easy_reset(h->easy);
    std::lock_guard lock(mu);
    // Handles taken before close_idle_connections keep their connections
    // only until the request ends.
    if (h->generation != generation || idle.size() >= kIdleLimit) return;
    idle.push_back(std::move(h));
  }

  Result<void> configure(CURL* easy, const HttpRequest& request, Transfer& t, Slist& headers) const;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

std::string proxy_for_curl(const std::string& proxy) {
  if (proxy.size() > 9 && equal_fold(std::string_view(proxy).substr(0, 9), "socks5://")) {
    return "socks5h://" + proxy.substr(9);
  }
  return proxy;
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> HttpClient::create(HttpClientOptions options) {
  init_curl();
  auto impl = std::make_unique<Impl>();
  if (!options.ca_file.empty()) {
    auto pem = files::read_file(options.ca_file, kRootsFileLimit);
    if (!pem) {
      return fail(Error::wrap("не удалось прочитать файл доверенных сертификатов", pem.error()));
    }
    auto system = files::read_file(options.system_roots_file, kRootsFileLimit);
    if (!system) return fail("не удалось получить системные доверенные сертификаты");
    int count = 0;
    std::string extra = pem_certificates(*pem, count);
    if (count == 0) return fail("файл доверенных сертификатов не содержит сертификатов PEM");
    std::string roots = std::move(*system);
    if (!roots.empty() && roots.back() != '\n') roots += '\n';
    roots += extra;
    impl->roots = std::make_shared<const std::string>(std::move(roots));
  }
  if (!options.proxy.empty()) {
    ORVANE_TRY(check_proxy_url(options.proxy));
    impl->curl_proxy = proxy_for_curl(options.proxy);
  }
  impl->options = std::move(options);
  return std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl)));
}

std::shared_ptr<const HttpClient> HttpClient::system_default() {
  static const std::shared_ptr<const HttpClient> client = *create(HttpClientOptions{});
  return client;
}

Result<std::shared_ptr<const HttpClient>> HttpClient::with_proxy(std::string_view proxy_url) const {
  auto impl = std::make_unique<Impl>();
  impl->options = impl_->options;
  impl->options.proxy = std::string(proxy_url);
  impl->roots = impl_->roots;
  if (!proxy_url.empty()) {
    ORVANE_TRY(check_proxy_url(proxy_url));
    impl->curl_proxy = proxy_for_curl(impl->options.proxy);
  }
  return std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl)));
}

void HttpClient::close_idle_connections() const {
  std::vector<std::unique_ptr<CurlHandles>> closing;
  {
    std::lock_guard lock(impl_->mu);
    closing.swap(impl_->idle);
    ++impl_->generation;
  }
  // Destroyed outside the lock: closing a TLS connection writes to it.
}

Result<void> HttpClient::Impl::configure(CURL* easy, const HttpRequest& request, Transfer& t,
                                         Slist& headers) const {
  bool okay = true;
  auto set = [&](CURLoption option, auto value) {
    okay = okay && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  set(CURLOPT_ERRORBUFFER, t.error_text);

  if (roots) {
    // Exactly this set is trusted: libcurl's built-in file and folder are
    // switched off.
    curl_blob blob{const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (!curl_proxy.empty()) {
    set(CURLOPT_PROXY, curl_proxy.c_str());
  } else if (!options.proxy_from_environment) {
    // An empty proxy stops libcurl from reading http_proxy and the like.
    set(CURLOPT_PROXY, "");
  }
  // libcurl reads no_proxy even for a proxy it was given; a host listed there
  // would quietly bypass the proxy the user configured.
  if (!options.proxy_from_environment) set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      return fail("не удалось создать HTTP-запрос");
    }
    if (equal_fold(h.name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return fail("не удалось создать HTTP-запрос");
    }
  }
  // Peers here never answer 100 Continue; waiting for it only adds a second.
  okay = okay && append(headers, "Expect:");

  if (request.method.empty() || !valid_header_name(request.method)) {
    return fail("не удалось создать HTTP-запрос");
  }
  if (request.body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, on_read);
    set(CURLOPT_READDATA, &t);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body_length ? *request.body_length : -1));
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, "");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl would label a POST body as a URL-encoded form.
  if (request.method == "POST" && !has_content_type) okay = okay && append(headers, "Content-Type:");
  set(CURLOPT_HTTPHEADER, headers.get());

  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_PREREQFUNCTION, on_connected);
  set(CURLOPT_PREREQDATA, &t);
  if (!okay) return fail("не удалось создать HTTP-запрос");
  return ok();
}

Result<void> HttpClient::send(const Context& ctx, const HttpRequest& request,
                              ResponseHandler& handler) const {
  if (auto e = ctx.err()) return fail(*e);
  auto handles = impl_->take();
  if (!handles->multi || !handles->easy) return fail("не удалось создать HTTP-запрос");

  Transfer t;
  t.ctx = &ctx;
  t.request = &request;
  t.handler = &handler;
  Slist headers;
  if (auto r = impl_->configure(handles->easy, request, t, headers); !r) {
    impl_->give_back(std::move(handles));
    return r;
  }

  CURLM* multi = handles->multi;
  if (curl_multi_add_handle(multi, handles->easy) != CURLM_OK) {
    impl_->give_back(std::move(handles));
    return fail("не удалось создать HTTP-запрос");
  }

  bool header_timed_out = false;
  std::optional<Error> multi_error;
  {
    // Ending ctx wakes the poll below at once rather than at its next turn.
    DoneSubscription wake = ctx.on_done([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_error = transport_error(kRequestFailed, curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (ctx.done()) {
        t.cancelled = true;
        break;
      }
      if (!t.head_done && t.request_sent_at &&
          ctx.clock()->now() - *t.request_sent_at > impl_->options.header_timeout) {
        header_timed_out = true;
        break;
      }
      int wait_ms = 1000;
      if (!t.head_done && t.request_sent_at) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *t.request_sent_at + impl_->options.header_timeout - ctx.clock()->now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 1000));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  std::optional<CURLcode> code;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  curl_multi_remove_handle(multi, handles->easy);
  const ProxyOutcome proxy = proxy_outcome(handles->easy);
  const std::string detail = t.error_text[0] ? std::string(t.error_text)
                             : code          ? std::string(curl_easy_strerror(*code))
                                             : std::string();
  impl_->give_back(std::move(handles));

  if (t.cancelled) {
    if (auto e = ctx.err()) return fail(*e);
  }
  if (t.callback_error) return fail(std::move(*t.callback_error));
  if (t.stopped) return ok();
  if (auto e = ctx.err()) return fail(*e);
  if (multi_error) return fail(std::move(*multi_error));
  if (header_timed_out) return fail(transport_error(kRequestFailed, "нет ответа сервера"));
  if (!code) return fail(transport_error(kRequestFailed, "передача не завершилась"));
  if (*code != CURLE_OK) {
    if (is_verification_failure(*code)) {
      return fail(transport_error(kVerifyFailed, detail, &certificate_unverified));
    }
    if (proxy.connect_status != 0 && proxy.connect_status != 200) {
      const int status = static_cast<int>(proxy.connect_status);
      Error cause = impl_->options.tunnel_status_as_http_error ? Error::http_status(detail, status)
                                                               : Error(detail);
      return fail(Error::wrap(std::string(kRequestFailed), std::move(cause), &tunnel_refused));
    }
    if (*code == CURLE_PROXY && proxy.socks_error == CURLPX_NO_AUTH) {
      return fail(transport_error(kRequestFailed, detail, &socks5_methods_refused));
    }
    if (*code == CURLE_PROXY && proxy.socks_error == CURLPX_USER_REJECTED) {
      return fail(transport_error(kRequestFailed, detail, &socks5_login_refused));
    }
    return fail(transport_error(kRequestFailed, detail));
  }
  if (!t.head_done) return fail(transport_error(kRequestFailed, "ответ без заголовка"));
  return ok();
}

}  // namespace orvane::net
