#include "net/url.h"

#include <gtest/gtest.h>

namespace orvane::net {
namespace {

TEST(ParseUrl, KeepsThePartsAsWritten) {
  const struct {
    const char* text;
    const char* scheme;
    const char* user;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    bool has_query;
    const char* query;
    bool has_fragment;
  } cases[] = {
      {"HTTPS://Lab.Example:8443/a%20b/?x=1#top", "https", "", "Lab.Example:8443", "Lab.Example", "8443", "/a%20b/", true, "x=1", true},
      {"http://[::1]:5173", "http", "", "[::1]:5173", "::1", "5173", "", false, "", false},
      {"http://[::1]", "http", "", "[::1]", "::1", "", "", false, "", false},
      {"socks5://u:p%40ss@proxy:1080", "socks5", "u:p%40ss", "proxy:1080", "proxy", "1080", "", false, "", false},
      {"https://h?", "https", "", "h", "h", "", "", true, "", false},
      {"https://h:", "https", "", "h:", "h", "", "", false, "", false},
      {"https://h#", "https", "", "h", "h", "", "", false, "", true},
      {"lk/api/account?id=5", "", "", "", "", "", "lk/api/account", true, "id=5", false},
      {"//h/p", "", "", "h", "h", "", "/p", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->has_query, c.has_query);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->has_fragment, c.has_fragment);
  }
}

TEST(ParseUrl, OpaqueFormsAreNotHierarchical) {
  auto url = parse_url("null:thing");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->opaque, "thing");
  EXPECT_EQ(url->hostname(), "");
  auto bare = parse_url("null");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "");
  EXPECT_EQ(bare->path, "null");
}

TEST(ParseUrl, RefusesWhatHasNoOneMeaning) {
  for (const char* text : {
           "https://h:80x/",         // port not decimal
           "https://h:8:0/",          // two ports
           "https://ex ample/",       // space in the host
           "https://h/%zz",           // broken escape
           "https://h/%4",            // cut escape
           "https://h/\x01",          // control character
           "https://[::1/",           // unclosed IPv6 bracket
           "https://[::1]x/",         // junk after the bracket
           ":nothing",                // empty scheme
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text));
  }
  // A colon in a first segment that cannot be a scheme would still read as
  // one to others.
  EXPECT_FALSE(parse_url("1lk:x/y"));
  EXPECT_TRUE(parse_url("1lk/x:y"));
  EXPECT_EQ(parse_url("lk:x/y")->scheme, "lk");
}

TEST(SplitHostPort, ReadsListenAddressesAndHostHeaders) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:1980", true, "127.0.0.1", "1980"},
      {"localhost:0", true, "localhost", "0"},
      {"[::1]:80", true, "::1", "80"},
      {"h:", true, "h", ""},
      {":80", true, "", "80"},
      {"127.0.0.1", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      // A second ":" after the brackets made the port ":80" (found by fuzzing).
      {"[::1]::80", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto hp = split_host_port(c.text);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) continue;
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
  EXPECT_EQ(join_host_port("::1", "80"), "[::1]:80");
  EXPECT_EQ(join_host_port("127.0.0.1", "80"), "127.0.0.1:80");
}

TEST(Loopback, OnlyLiteralLoopbackAddressesAndLocalhost) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},         {"127.255.0.9", true},     {"::1", true},
      {"::ffff:127.0.0.1", true},  {"localhost", true},       {"LOCALHOST", true},
      {"0:0:0:0:0:0:0:1", true},   {"127.000.0.1", false},    {"127.0.0", false},
      {"127.0.0.1.", false},       {"128.0.0.1", false},      {"::", false},
      {"::ffff:10.0.0.1", false},  {"::1%lo", false},         {"[::1]", false},
      {"localhost.", false},       {"my.localhost", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
  EXPECT_TRUE(is_ip_literal("10.1.2.3"));
  EXPECT_TRUE(is_ip_literal("2001:db8::1"));
  EXPECT_FALSE(is_ip_literal("example.com"));
}

TEST(ResolveEndpoint, JoinsTheApiPathUnderTheBase) {
  const struct {
    const char* base;
    const char* path;
    const char* result;
  } cases[] = {
      {"https://fsa.example/", "lk/api/account", "https://fsa.example/lk/api/account"},
      {"https://fsa.example", "/lk/api/account", "https://fsa.example/lk/api/account"},
      {"https://fsa.example/base///", "lk/api?id=5", "https://fsa.example/base/lk/api?id=5"},
      {"https://fsa.example/base", "x", "https://fsa.example/base/x"},
      {"https://fsa.example/a/../b/", "x", "https://fsa.example/b/x"},
      {"https://fgis.example/./i/v1", "protocols.//3?x=1", "https://fgis.example/i/v1/protocols.//3?x=1"},
      {"http://127.0.0.1:8080/", "x", "http://127.0.0.1:8080/x"},
      {"http://LocalHost:8080", "x", "http://LocalHost:8080/x"},
      {"https://fsa.example/", "a b", "https://fsa.example/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    auto url = resolve_endpoint(c.base, c.path);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.result);
  }
}

TEST(ResolveEndpoint, RefusesPathsAndBasesThatCouldLeadElsewhere) {
  const struct {
    const char* base;
    const char* path;
    const char* error;
  } cases[] = {
      {"https://fsa.example/", "//evil.example/x", "ожидается относительный путь к API"},
      {"https://fsa.example/", "https://evil.example/x", "некорректный путь к API"},
      {"https://fsa.example/", "../x", "некорректный путь к API"},
      {"https://fsa.example/", "a/%2e%2e/x", "некорректный путь к API"},
      {"https://fsa.example/", "a/./x", "некорректный путь к API"},
      {"https://fsa.example/", "a\\x", "некорректный путь к API"},
      {"https://fsa.example/", "x#frag", "некорректный путь к API"},
      {"https://fsa.example/", "", "некорректный путь к API"},
      {"https://fsa.example/", "/", "некорректный путь к API"},
      {"http://fsa.example/", "x", "некорректный адрес API"},
      {"https://u@fsa.example/", "x", "некорректный адрес API"},
      {"https://fsa.example/?q=1", "x", "некорректный адрес API"},
      {"https://fsa.example/#f", "x", "некорректный адрес API"},
      {"https:///x", "x", "некорректный адрес API"},
      {"fsa.example", "x", "некорректный адрес API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    auto url = resolve_endpoint(c.base, c.path);
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error().message(), c.error);
  }
}

}  // namespace
}  // namespace orvane::net
