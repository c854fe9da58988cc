// The release signer run as a release runs it: its feed must pass the
// program's own check with the key it prints, and sets the program could not
// use are refused.
#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/process.h"
#include "selfupdate/feed.h"
#include "support/temp_dir.h"

namespace orvane::selfupdate {
namespace {

namespace fs = std::filesystem;

// The signer runs as a process of its own, so the tests hand it real files: a key and four small
// packages, in a temporary directory made anew for each test.
class OrvaneFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is 32 bytes written as Base64 with a line end after it; a key one byte shorter is
    // refused in the second test.
    std::ofstream(dir_ / "key") << base64_encode(std::string(32, '\x5c')) << "\n";
    for (const char* name : {"OrvaneFendix.exe", "OrvaneFendix-macOS-Universal.zip",
                             "OrvaneFendix-x86_64.deb", "setup.exe"}) {
      // The content repeats the file name, so a hash or a size taken from the wrong package would
      // not match.
      std::ofstream(dir_ / name) << "content of " << name;
    }
  }
  // The arguments come by value because the program path has to go in front of them. If the
  // process cannot be run at all, the failure is recorded here and the caller goes on with a
  // default result.
  platform::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_BUILD_DIR "/orvane-feed");
    auto r = platform::run_process(Context::background(), {.argv = args});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::ProcessResult{};
  }
  std::string file(const char* name) { return (dir_ / name).string(); }

  testing::TempDir dir_{"orvane-feed"};
};

TEST_F(OrvaneFeed, SignsAFeedThatTheProgramAccepts) {
  auto key = run({"--public-key", file("key")});
  ASSERT_TRUE(key.succeeded()) << key.err;
  // The last character of the output is cut off, so that just the Base64 text of the key is
  // decoded.
  auto raw_key = base64_decode(std::string_view(key.out).substr(0, key.out.size() - 1));
  ASSERT_TRUE(raw_key);

  // The Debian package is named first and the Windows one second, yet the Windows hash is expected
  // in its own field: the file name decides the place, not the order of arguments.
  auto feed = run({"--key", file("key"), "--version", "3.2.0", "--notes", "Исправления",
                   file("OrvaneFendix-x86_64.deb"), file("OrvaneFendix.exe"),
                   file("OrvaneFendix-macOS-Universal.zip")});
  ASSERT_TRUE(feed.succeeded()) << feed.err;
  auto m = verify_feed(feed.out, *raw_key);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "3.2.0");
  EXPECT_EQ(m->notes, "Исправления");
  EXPECT_EQ(m->windows.sha256, crypto::sha256_hex("content of OrvaneFendix.exe"));
  // Of the three packages just the Debian one is listed as additional, under its platform name.
  ASSERT_EQ(m->additional.size(), 1u);
  EXPECT_EQ(m->additional[0].first, "linux-deb-amd64");
  EXPECT_EQ(m->additional[0].second.size, std::string("content of OrvaneFendix-x86_64.deb").size());
}

TEST_F(OrvaneFeed, RefusesSetsTheProgramCouldNotUse) {
  std::ofstream(dir_ / "short-key") << base64_encode(std::string(31, 'k'));
  std::ofstream(dir_ / "OrvaneFendix-x86.exe");  // empty
  const std::string exe = file("OrvaneFendix.exe"), mac = file("OrvaneFendix-macOS-Universal.zip");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  };
  // Status 1 stands for a key, version or package that cannot be used, status 2 for a command line
  // that is itself wrong: a missing version or an unknown switch.
  const Case cases[] = {
      {"no mac package", {"--key", file("key"), "--version", "3.2.0", exe}, 1},
      {"no windows package", {"--key", file("key"), "--version", "3.2.0", mac}, 1},
      {"unknown name", {"--key", file("key"), "--version", "3.2.0", exe, mac, file("setup.exe")}, 1},
      {"empty package",
       {"--key", file("key"), "--version", "3.2.0", exe, mac, file("OrvaneFendix-x86.exe")}, 1},
      {"twice the same platform", {"--key", file("key"), "--version", "3.2.0", exe, mac, exe}, 1},
      {"bad version", {"--key", file("key"), "--version", "3.02.0", exe, mac}, 1},
      {"short key", {"--key", file("short-key"), "--version", "3.2.0", exe, mac}, 1},
      {"missing file", {"--key", file("key"), "--version", "3.2.0", exe, file("x/OrvaneFendix-macOS-Universal.zip")}, 1},
      {"no version", {"--key", file("key"), exe, mac}, 2},
      {"unknown switch", {"--key", file("key"), "--version", "3.2.0", "--channel", "beta", exe, mac}, 2},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name << ": " << r.err;
    // A refusal must leave standard output empty, because that is where a finished feed goes.
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
}

}  // namespace
}  // namespace orvane::selfupdate
