// Implements update_feed.h.
#include "fakes/update_feed.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "selfupdate/feed.h"
#include "selfupdate/feed_sign.h"

namespace orvane::fakes {

namespace {

// Size and digest come from the published content, so the signed feed describes the unfaulted
// package; serve_package alters only the bytes it sends.
selfupdate::Package package_of(std::string_view file, const std::string& content) {
  return {std::string(file), content.size(), crypto::sha256_hex(content)};
}

}  // namespace

// Both handlers capture `this`, so the object must stay in place for as long as the server may
// call them.
UpdateFeed::UpdateFeed(HttpServer& server, std::string seed)
    : server_(server), seed_(std::move(seed)) {
  // The latest matching route wins: packages first, then the feed itself.
  server_.route("GET", "/distr/fendix/*", [this](HttpExchange& ex) { serve_package(ex); });
  server_.route("GET", std::string(kFeedPath), [this](HttpExchange& ex) { serve_feed(ex); });
}

// One lock covers all three fields, so a request sees a whole release. A publish between a
// client's feed request and its package request still gives it content that the feed did not sign.
void UpdateFeed::publish(std::string version, std::string notes, std::string content) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  notes_ = std::move(notes);
  content_ = std::move(content);
}

void UpdateFeed::set_fault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

std::string UpdateFeed::feed_url() const { return server_.base_url() + std::string(kFeedPath); }

std::string UpdateFeed::public_key() const {
  return base64_encode(selfupdate::public_key_of_seed(seed_).value());
}

std::string UpdateFeed::demo_seed() { return std::string(32, '\x2a'); }

// Copies what it needs under the lock, then signs and answers without it, so a slow client does
// not hold up publish or set_fault.
void UpdateFeed::serve_feed(HttpExchange& ex) {
  std::unique_lock lock(mu_);
  const Fault fault = fault_;
  selfupdate::Manifest m{.version = version_,
                         .notes = notes_,
                         .windows = package_of(selfupdate::kWindowsFile, content_),
                         .mac = package_of(selfupdate::kMacFile, content_),
                         .additional = {}};
  for (const auto& p : selfupdate::additional_platforms()) {
    m.additional.emplace_back(std::string(p.key), package_of(p.file, content_));
  }
  lock.unlock();

  switch (fault) {
    case Fault::redirect:
      ex.respond(302, "", {{"Location", "https://example.invalid/desktop.json"}});
      return;
    case Fault::not_found:
      ex.respond(404, "no feed yet");
      return;
    case Fault::oversized:
      ex.respond(200, std::string(selfupdate::kMaxFeedBytes + 1, ' '));
      return;
    // The package faults come here too: their feed stays correct and only the package differs from
    // it.
    default:
      break;
  }
  // The other seed is also 32 bytes, so signing works and only a check against public_key() fails.
  std::string seed = fault == Fault::wrong_signature ? std::string(32, '\x07') : seed_;
  auto feed = selfupdate::sign_feed(selfupdate::encode_manifest(m), seed);
  ex.respond(200, feed.value(), {{"Content-Type", "application/json"}});
}

void UpdateFeed::serve_package(HttpExchange& ex) {
  std::unique_lock lock(mu_);
  std::string body = content_;
  const Fault fault = fault_;
  lock.unlock();
  const std::string name = ex.path().substr(ex.path().rfind('/') + 1);
  if (!selfupdate::platform_of_file(name)) {
    ex.respond(404, "no such package");
    return;
  }
  if (fault == Fault::longer_package) body += "!";
  // Flipping the lowest bit keeps the size: "package" becomes "qackage". An empty body has no byte
  // to change and goes out as it is.
  if (fault == Fault::wrong_digest && !body.empty()) body[0] = static_cast<char>(body[0] ^ 1);
  if (fault != Fault::slow_package) {
    ex.respond(200, body, {{"Content-Type", "application/octet-stream"}});
    return;
  }
  if (!ex.begin(200, {{"Content-Type", "application/octet-stream"}}, body.size())) return;
  // A 40-byte package goes out as 16, 16 and 8 bytes with a second after each, about three seconds
  // in all.
  for (size_t at = 0; at < body.size(); at += 16) {
    if (!ex.write(std::string_view(body).substr(at, 16))) return;
    if (!ex.sleep(std::chrono::seconds(1))) return;
  }
  (void)ex.end();
}

}  // namespace orvane::fakes
