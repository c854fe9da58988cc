/*
 * Pins down how desktop settings move between the in-memory record, settings.json and the JSON
 * exchanged with the settings page. The file tests run write_settings_file and read_settings_file
 * on a temporary directory, so they see the exact bytes on disk and what reading derives from
 * them. The page side uses to_json and from_json, which treat the password, the saved flag and the
 * secret reference differently from the file. The two normalize functions edit a record in place
 * and report an unusable value as an error.
 */
#include "fendix/desktop/internal/desktop_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_contents.h"
#include "support/temp_dir.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using orvane::testing::contents;
using orvane::testing::put_file;

class SettingsFileTest : public ::testing::Test {
 protected:
  // Each call replaces the previous settings.json, which lets the table tests run their cases in
  // one directory.
  Result<DesktopSettings> read(std::string_view file) {
    put_file(root_ / "settings.json", file);
    return read_settings_file(root_.path());
  }

  const orvane::testing::TempDir root_{"settings"};
};

TEST_F(SettingsFileTest, WritesTheRecordAndTheReferenceButNeverThePassword) {
  DesktopSettings s;
  s.proxy_auth = true;
  s.proxy_username = "user<1>";
  s.proxy_password = "typed secret";
  s.proxy_password_saved = true;
  s.secret_ref = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  s.proxy_enabled = true;
  s.proxy_protocol = "socks5";
  s.proxy_host = "proxy.example";
  s.proxy_port = "1080";
  s.ca_file = "/etc/ssl/extra.pem";
  s.allowed_origins = {"https://lab.example", "https://b.example:8443"};

  // What a save writes: the persist step has taken the password out and the
  // "saved" flag is set only afterwards.
  DesktopSettings stored = s;
  stored.proxy_password.clear();
  stored.proxy_password_saved = false;
  ASSERT_TRUE(write_settings_file(root_.path(), stored));
  // Compared byte for byte, so key order, the closing newline and the absence of a password or
  // saved key are part of the format.
  EXPECT_EQ(contents(root_ / "settings.json"),
            R"({"proxyAuth":true,"proxyUsername":"user\u003c1\u003e","proxyEnabled":true,)"
            R"("proxyProtocol":"socks5","proxyHost":"proxy.example","proxyPort":"1080",)"
            R"("caFile":"/etc/ssl/extra.pem","allowedOrigins":["https://lab.example",)"
            R"("https://b.example:8443"],"proxySecretRef":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})"
            "\n");

  auto back = read_settings_file(root_.path());
  ASSERT_TRUE(back) << back.error().message();
  DesktopSettings expected = stored;
  expected.proxy_password_saved = true;  // authentication on and a reference
  EXPECT_EQ(*back, expected);

  // The page's record has no reference, and shows a password only if one was
  // put there.
  EXPECT_EQ(json::write(s.to_json()),
            R"({"proxyAuth":true,"proxyUsername":"user<1>","proxyPassword":"typed secret",)"
            R"("proxyPasswordSaved":true,"proxyEnabled":true,"proxyProtocol":"socks5",)"
            R"("proxyHost":"proxy.example","proxyPort":"1080","caFile":"/etc/ssl/extra.pem",)"
            R"("allowedOrigins":["https://lab.example","https://b.example:8443"]})");
  // In an empty record the user name, password and saved flag are left out, while the other text
  // fields are written as empty strings and the origins as [] rather than null.
  EXPECT_EQ(json::write(DesktopSettings{}.to_json()),
            R"({"proxyAuth":false,"proxyEnabled":false,"proxyProtocol":"","proxyHost":"",)"
            R"("proxyPort":"","caFile":"","allowedOrigins":[]})");
}

TEST_F(SettingsFileTest, MissingFileIsEmptySettings) {
  auto s = read_settings_file(root_.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, DesktopSettings{});
}

TEST_F(SettingsFileTest, ReadsWhatTheFileSaysAndRecomputesTheRest) {
  // The claims in the file are not taken at face value: the password is dropped, and the saved
  // flag follows from proxyAuth, which is false here. The reference survives even with
  // authentication off. The protocol is trimmed, lowercased and reduced from socks5h to socks5,
  // and the unknown key is ignored.
  auto s = read(R"({"proxyAuth":false,"proxyPassword":"leaked","proxyPasswordSaved":true,)"
                R"("proxySecretRef":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","proxyEnabled":true,)"
                R"("proxyProtocol":" SOCKS5H ","futureKey":{"x":1}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->proxy_password, "");
  EXPECT_FALSE(s->proxy_password_saved) << "no authentication, so nothing counts as saved";
  EXPECT_EQ(s->secret_ref, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(s->proxy_protocol, "socks5");
  EXPECT_TRUE(s->proxy_enabled);
}

TEST_F(SettingsFileTest, ReadsTheOlderSingleUrlForm) {
  struct Case {
    std::string file;
    bool enabled;
    std::string protocol, host, port;
  };
  // Without a port in the URL the scheme supplies one: 80, 443 or 1080. ftp has no default, so it
  // is read with an empty port instead of being refused here. IPv6 brackets are taken off the
  // host, and a blank URL counts as no proxy.
  const Case cases[] = {
      {R"({"proxy":"http://proxy.local"})", true, "http", "proxy.local", "80"},
      {R"({"proxy":" https://proxy.local/ "})", true, "https", "proxy.local", "443"},
      {R"({"proxy":"SOCKS5H://proxy.local"})", true, "socks5", "proxy.local", "1080"},
      {R"({"proxy":"socks5://proxy.local:9050"})", true, "socks5", "proxy.local", "9050"},
      {R"({"proxy":"http://[::1]:3128"})", true, "http", "::1", "3128"},
      {R"({"proxy":"ftp://proxy.local"})", true, "ftp", "proxy.local", ""},
      // The switch of newer files wins over a leftover URL.
      {R"({"proxyEnabled":false,"proxy":"http://proxy.local"})", false, "", "", ""},
      {R"({"proxy":"   "})", false, "", "", ""},
      {R"({})", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = read(c.file);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->proxy_enabled, c.enabled);
    EXPECT_EQ(s->proxy_protocol, c.protocol);
    EXPECT_EQ(s->proxy_host, c.host);
    EXPECT_EQ(s->proxy_port, c.port);
  }
}

TEST_F(SettingsFileTest, RefusesAnOlderUrlWithMoreThanAnAddress) {
  // A lone trailing slash was accepted above, but a real path, even an empty query, a fragment, a
  // login, an empty host, a missing scheme or a port that isn't a number makes the whole read
  // fail.
  for (std::string_view url : {"http://proxy.local/path", "http://proxy.local?", "http://proxy.local?a=1",
                               "http://proxy.local#frag", "http://user:pw@proxy.local", "http://",
                               "proxy.local:3128", "http://proxy.local:port", "http:/proxy.local"}) {
    SCOPED_TRACE(url);
    auto s = read(std::string(R"({"proxy":")") + std::string(url) + "\"}");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Некорректный адрес прокси в прежних настройках");
  }
}

TEST_F(SettingsFileTest, BrokenFilesAreErrors) {
  for (std::string_view file : {"{", "[]", R"({"proxyPort":3128})", R"({"allowedOrigins":"https://a"})",
                                R"({"proxyEnabled":"yes"})"}) {
    SCOPED_TRACE(file);
    auto s = read(file);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("settings.json"));
  }
}

TEST_F(SettingsFileTest, TheCaFileMustBeAnAbsolutePathToAFile) {
  // One header line is enough here, since normalize_ca_file judges the path and does not look for
  // usable certificates.
  put_file(root_ / "extra.pem", "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    std::string value;
    std::string stored_or_error;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" " + (root_ / "extra.pem").string() + "\t", (root_ / "extra.pem").string()},
      {"extra.pem", "Укажите полный путь к файлу сертификатов PEM"},
      {(root_ / "missing.pem").string(), "Файл сертификатов PEM недоступен"},
      {root_.path().string(), "Файл сертификатов PEM недоступен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DesktopSettings s;
    s.ca_file = c.value;
    auto r = normalize_ca_file(s);
    // On success the field is compared, otherwise the message, so an unexpected outcome of either
    // kind fails the same check. The directory case matters: it is absolute and exists, yet isn't
    // a file.
    EXPECT_EQ(r ? s.ca_file : r.error().message(), c.stored_or_error);
  }
}

TEST(AllowedOriginsTest, KeepsHttpsOriginsInLowerCaseOnce) {
  DesktopSettings s;
  // Seven entries become three. Trimming, lowercasing and dropping the slash turn the first entry
  // into the third, which makes that one a duplicate, as the last is of the fourth. Blank entries
  // vanish and first-seen order stays. IPv6 brackets are kept, unlike in the proxy host.
  s.allowed_origins = {" https://Lab.Example.COM/ ", "", "https://lab.example.com",
                       "https://b.example:8443", "   ", "https://[::1]:9443", "HTTPS://B.EXAMPLE:8443"};
  ASSERT_TRUE(normalize_allowed_origins(s));
  EXPECT_THAT(s.allowed_origins,
              ElementsAre("https://lab.example.com", "https://b.example:8443", "https://[::1]:9443"));

  for (std::string_view bad : {"http://lab.example", "https://lab.example/path", "https://u@lab.example",
                               "https://lab.example?a=1", "https://lab.example#top", "lab.example",
                               "https://", "https://lab example", "https://lab.example:port"}) {
    SCOPED_TRACE(bad);
    DesktopSettings t;
    // The good origin in front shows that one bad entry fails the list instead of being dropped.
    t.allowed_origins = {"https://fine.example", std::string(bad)};
    auto r = normalize_allowed_origins(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "В списке источников укажите HTTPS-адреса без пути и параметров");
  }
}

TEST(DesktopSettingsJsonTest, ThePageCannotClaimAStoredPassword) {
  auto parsed = json::parse(R"({"proxyAuth":true,"proxyUsername":"u","proxyPasswordSaved":true,)"
                            R"("proxySecretRef":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","allowedOrigins":null})");
  ASSERT_TRUE(parsed);
  auto s = DesktopSettings::from_json(*parsed);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->proxy_password_saved);
  EXPECT_EQ(s->secret_ref, "") << "the reference is the program's own, never the page's";
  EXPECT_TRUE(s->proxy_auth);

  auto wrong = DesktopSettings::from_json(*json::parse(R"({"proxyAuth":"true"})"));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("proxyAuth"));
}

}  // namespace
}  // namespace orvane::fendix
