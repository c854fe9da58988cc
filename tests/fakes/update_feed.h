// A fake of the vendor's update host: serves a signed feed and its packages
// on an HttpServer (HTTPS in tests), signed with a key the test owns, and can
// be told to misbehave the ways a host or someone in between could.
#pragma once

#include <mutex>
#include <string>

#include "fakes/http_server.h"

namespace orvane::fakes {

class UpdateFeed {
 public:
  enum class Fault {
    none,
    redirect,         // the feed answers 302
    not_found,        // the feed answers 404
    oversized,        // the feed is one byte over the cap
    wrong_signature,  // signed with another key
    longer_package,   // the package has one byte more than signed
    wrong_digest,     // the package has the signed size and other bytes
    slow_package,     // the package trickles, a small piece a second
  };

  static constexpr std::string_view kFeedPath = "/distr/fendix/desktop.json";

  // Routes the feed and its packages on `server`, which must outlive this.
  // `seed` is the 32-byte signing seed.
  UpdateFeed(HttpServer& server, std::string seed);

  // From now on the feed offers `version` with `notes`; every platform's
  // package holds `content`.
  void publish(std::string version, std::string notes, std::string content);
  void set_fault(Fault fault);

  std::string feed_url() const;
  // The public key of the seed as standard base64.
  std::string public_key() const;

  // The seed of the key used when the simulator is not given one; tests that
  // need the key's secrecy make their own.
  static std::string demo_seed();

 private:
  void serve_feed(HttpExchange& ex);
  void serve_package(HttpExchange& ex);

  HttpServer& server_;
  std::string seed_;
  mutable std::mutex mu_;
  std::string version_ = "0.0.1";
  std::string notes_;
  std::string content_ = "package";
  Fault fault_ = Fault::none;
};

}  // namespace orvane::fakes
