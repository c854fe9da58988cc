// The feed's form, its signature and the manifest's rules, on documents made
// in memory; the transfers are in feed_fetch_test.cpp.
#include "selfupdate/feed.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "selfupdate/feed_sign.h"

namespace orvane::selfupdate {
namespace {

// A fixed seed gives the same key pair in each run; key() and signed_feed() both start from it, so
// they match.
const std::string kSeed(32, '\x11');
// 64 hex digits, the length of a SHA-256 digest written as text.
const std::string kHex(64, 'a');

// The three texts tell which stage refused a feed: the outer document's form, the signature, or
// the signed contents. A test that expects a later text also shows that the earlier stages let the
// document pass.
constexpr std::string_view kFormat = "Описание обновления Fendix имеет неверный формат";
constexpr std::string_view kSignature = "Подпись описания обновления Fendix не подтверждена";
constexpr std::string_view kManifest =
    "Подписанное описание обновления Fendix содержит неверные сведения";

std::string key() { return public_key_of_seed(kSeed).value(); }

// A manifest that passes; cases change one thing in it.
json::Value good_manifest() {
  // Builds one package entry with the three keys it needs. The size of 10 is well inside the
  // permitted range, so a case can go wrong in one place only.
  auto package = [](std::string_view file) {
    json::Value p;
    p.set("file", file);
    p.set("size", 10);
    p.set("sha256", kHex);
    return p;
  };
  json::Value packages;
  packages.set("windows-amd64", package("OrvaneFendix.exe"));
  packages.set("macos-universal", package("OrvaneFendix-macOS-Universal.zip"));
  // Windows and macOS sit directly under packages and are both required; Linux packages go one
  // level deeper, under additional, keyed by platform.
  json::Value extra;
  extra.set("linux-deb-amd64", package("OrvaneFendix-x86_64.deb"));
  packages.set("additional", extra);
  json::Value m;
  m.set("version", "3.1.0");
  m.set("notes", "Исправления");
  m.set("packages", packages);
  return m;
}

// Takes text and not a json::Value, so a test can also sign bytes that are not one clean JSON
// document.
std::string signed_feed(std::string_view manifest) { return sign_feed(manifest, kSeed).value(); }

TEST(Feed, AcceptsASignedManifestAndReadsEveryPackage) {
  auto m = verify_feed(signed_feed(json::write(good_manifest())), key());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "3.1.0");
  EXPECT_EQ(m->notes, "Исправления");
  EXPECT_EQ(m->windows.file, "OrvaneFendix.exe");
  EXPECT_EQ(m->mac.size, 10u);
  // Additional packages come back as pairs of platform name and package, while the two required
  // ones have fields of their own.
  ASSERT_EQ(m->additional.size(), 1u);
  EXPECT_EQ(m->additional[0].first, "linux-deb-amd64");
  EXPECT_EQ(m->additional[0].second.sha256, kHex);
}

TEST(Feed, RefusesAMalformedDocument) {
  // A good manifest in good base64, so what is wrong in a row is the shape of the document around
  // it.
  const std::string manifest = base64_encode(json::write(good_manifest()));
  // Has the length of a real signature but was not made with the key. The rows still get the
  // format text, which shows that form is judged before the signature.
  const std::string sig = base64_encode(std::string(64, 'x'));
  // Exactly two keys, both strings, and nothing after the closing brace. The rows cover an empty
  // input, a wrong top-level type, a missing key, an extra key, a second document, a stray letter,
  // a number, a null, and a byte that is not valid UTF-8.
  const std::string cases[] = {
      "",
      "[]",
      "{\"manifest\":\"" + manifest + "\"}",
      "{\"manifest\":\"" + manifest + "\",\"signature\":\"" + sig + "\",\"extra\":1}",
      "{\"manifest\":\"" + manifest + "\",\"signature\":\"" + sig + "\"} {}",
      "{\"manifest\":\"" + manifest + "\",\"signature\":\"" + sig + "\"}x",
      "{\"manifest\":1,\"signature\":\"" + sig + "\"}",
      "{\"manifest\":\"" + manifest + "\",\"signature\":null}",
      "{\"manifest\":\"\xff\",\"signature\":\"" + sig + "\"}",
  };
  for (const auto& feed : cases) {
    auto m = verify_feed(feed, key());
    ASSERT_FALSE(m) << feed;
    EXPECT_EQ(m.error().message(), kFormat) << feed;
  }
}

TEST(Feed, RefusesWhatTheKeyDidNotSign) {
  const std::string manifest = json::write(good_manifest());
  const std::string good = signed_feed(manifest);
  // The signed feed is taken apart again to get a genuine signature that the rows can pair with
  // other manifests.
  auto doc = json::parse(good).value();
  const std::string sig = doc.get("signature").as_string();

  // Puts any two strings into a document of the right form, so a row gets past the form check and
  // is refused for its signature.
  auto with = [&](std::string m, std::string s) {
    json::Value v;
    v.set("manifest", std::move(m));
    v.set("signature", std::move(s));
    return json::write(v);
  };
  std::string flipped = base64_decode(sig).value();
  // Changes one bit and keeps the length, so the refusal comes from the signature's value and not
  // from its size.
  flipped[5] ^= 1;
  // Signed without the prefix: a signature over the bare manifest.
  const std::string other_key = public_key_of_seed(std::string(32, '\x22')).value();
  struct Case {
    std::string name, feed, key;
  };
  // Rows one and two use a correct feed with a wrong key. The added space leaves the manifest's
  // JSON meaning as it was and is still refused, because the signature covers bytes and not parsed
  // values. The newline after the base64 leaves the signed bytes untouched, so that row shows the
  // decoding is strict. The short signature lacks its first byte.
  const Case cases[] = {
      {"another key", good, other_key},
      {"short key", good, key().substr(1)},
      {"changed manifest", with(base64_encode(manifest + " "), sig), key()},
      {"changed signature", with(base64_encode(manifest), base64_encode(flipped)), key()},
      {"short signature", with(base64_encode(manifest), base64_encode(flipped.substr(1))), key()},
      {"manifest not base64", with(manifest, sig), key()},
      {"base64 with white space", with(base64_encode(manifest) + "\n", sig), key()},
      {"unpadded base64", with(base64url_encode(manifest), sig), key()},
  };
  for (const auto& c : cases) {
    auto m = verify_feed(c.feed, c.key);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), kSignature) << c.name;
  }
}

TEST(Feed, RefusesASignedManifestThatBreaksItsRules) {
  using Edit = std::function<void(json::Value&)>;
  // Gives a reference into the manifest itself, so a set() on it edits the document in place.
  // Meant for platforms that good_manifest() puts at the top level.
  auto pkg = [](json::Value& m, std::string_view platform) -> json::Value& {
    return *m.find("packages")->find(platform);
  };
  // The same for the additional group, whose packages are then looked up by platform.
  auto extra = [](json::Value& m) -> json::Value& {
    return *m.find("packages")->find("additional");
  };
  struct Case {
    std::string name;
    Edit edit;
  };
  // Sizes must be whole numbers from 1 to the cap: 536870913 is 512 * 1024 * 1024 + 1, and 10.0 is
  // refused although it equals 10. Notes are required, and 65537 characters are one more than 64 *
  // 1024. File names are fixed for their platform, also under additional, so a plausible
  // OrvaneFendix.deb fails. A platform that is fine under additional is unknown at the top level.
  const Case cases[] = {
      {"unknown key", [](json::Value& m) { m.set("channel", "beta"); }},
      {"leading zero", [](json::Value& m) { m.set("version", "3.01.0"); }},
      {"two parts", [](json::Value& m) { m.set("version", "3.1"); }},
      {"four parts", [](json::Value& m) { m.set("version", "3.1.0.1"); }},
      {"numeric version", [](json::Value& m) { m.set("version", 3); }},
      {"no notes", [](json::Value& m) { m.erase("notes"); }},
      {"notes too long", [](json::Value& m) { m.set("notes", std::string(65537, 'a')); }},
      {"no packages", [](json::Value& m) { m.erase("packages"); }},
      {"unknown platform at top",
       [&](json::Value& m) { m.find("packages")->set("linux-deb-amd64", pkg(m, "windows-amd64")); }},
      {"no windows package", [](json::Value& m) { m.find("packages")->erase("windows-amd64"); }},
      {"no mac package", [](json::Value& m) { m.find("packages")->erase("macos-universal"); }},
      {"windows file renamed",
       [&](json::Value& m) { pkg(m, "windows-amd64").set("file", "Setup.exe"); }},
      {"mac file with a folder",
       [&](json::Value& m) { pkg(m, "macos-universal").set("file", "x/OrvaneFendix-macOS-Universal.zip"); }},
      {"zero size", [&](json::Value& m) { pkg(m, "windows-amd64").set("size", 0); }},
      {"size over the cap", [&](json::Value& m) { pkg(m, "windows-amd64").set("size", 536870913); }},
      {"fractional size",
       [&](json::Value& m) { pkg(m, "windows-amd64").set("size", *json::Value::number("10.0")); }},
      {"size as text", [&](json::Value& m) { pkg(m, "windows-amd64").set("size", "10"); }},
      {"short digest", [&](json::Value& m) { pkg(m, "windows-amd64").set("sha256", kHex.substr(1)); }},
      {"digest not hex",
       [&](json::Value& m) { pkg(m, "macos-universal").set("sha256", std::string(64, 'g')); }},
      {"unknown package key", [&](json::Value& m) { pkg(m, "windows-amd64").set("url", "x"); }},
      {"additional deb with another file",
       [&](json::Value& m) { extra(m).find("linux-deb-amd64")->set("file", "OrvaneFendix.deb"); }},
      {"additional unknown platform",
       [&](json::Value& m) { extra(m).set("linux-snap-amd64", pkg(m, "windows-amd64")); }},
      {"additional bad digest",
       [&](json::Value& m) { extra(m).find("linux-deb-amd64")->set("sha256", ""); }},
      {"additional not an object", [](json::Value& m) { m.find("packages")->set("additional", 1); }},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each row, since the edit changes it in place.
    auto doc = good_manifest();
    c.edit(doc);
    // Signed after the edit and with the right key, so form and signature both pass and only the
    // manifest's own rules can refuse it.
    auto m = verify_feed(signed_feed(json::write(doc)), key());
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), kManifest) << c.name;
  }
  // Trailing data inside the signed bytes is refused the same way.
  auto m = verify_feed(signed_feed(json::write(good_manifest()) + "{}"), key());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), kManifest);
}

TEST(Feed, UrlRule) {
  struct Case {
    std::string_view url;
    bool valid;
  };
  // The address must be https with a host and a path that ends in a file name; a port or a numeric
  // host is fine. A bare "?" is refused even with nothing after it, and so are an encoded slash, a
  // backslash, a user name and a fragment.
  const Case cases[] = {
      {"https://updates.example.ru/distr/fendix/desktop.json", true},
      {"https://127.0.0.1:8443/desktop.json", true},
      {"http://updates.example.ru/desktop.json", false},
      {"https://user@updates.example.ru/desktop.json", false},
      {"https://updates.example.ru/desktop.json?", false},
      {"https://updates.example.ru/desktop.json?v=1", false},
      {"https://updates.example.ru/desktop.json#x", false},
      {"https://updates.example.ru/distr/", false},
      {"https://updates.example.ru", false},
      {"https://updates.example.ru/a%2Fb.json", false},
      {"https://updates.example.ru/a\\b.json", false},
      {"https:///desktop.json", false},
      {"https:desktop.json", false},
      {"desktop.json", false},
  };
  for (const auto& c : cases) {
    auto r = check_feed_url(c.url);
    EXPECT_EQ(r.has_value(), c.valid) << c.url;
    // Whatever part of the address is wrong, the text is the same one.
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "Укажите HTTPS-адрес файла обновления Fendix без учётных данных и параметров");
    }
  }
}

TEST(Feed, EveryPackageFileNamesItsPlatform) {
  // The name alone decides the platform. File names spell architectures differently from platform
  // names: x86_64 becomes amd64 and aarch64 becomes arm64, and the suse part selects a platform of
  // its own.
  EXPECT_EQ(platform_of_file("OrvaneFendix.exe"), "windows-amd64");
  EXPECT_EQ(platform_of_file("OrvaneFendix-macOS-Universal.zip"), "macos-universal");
  EXPECT_EQ(platform_of_file("OrvaneFendix-x86_64.deb"), "linux-deb-amd64");
  EXPECT_EQ(platform_of_file("OrvaneFendix-suse-aarch64.rpm"), "linux-suse-rpm-arm64");
  // The match is exact: letter case counts, and a known name with something added after it is not
  // known.
  EXPECT_FALSE(platform_of_file("orvanefendix.exe"));
  EXPECT_FALSE(platform_of_file("OrvaneFendix-x86_64.deb.sig"));
}

}  // namespace
}  // namespace orvane::selfupdate
