/*
 * Checks SHA-256, HMAC-SHA-256, byte comparison and random bytes, partly against published vectors
 * and partly by their properties. Expected results are kept as lowercase hex, so digests returned
 * as raw bytes pass through hex() before they are compared. One-shot hashing and the streaming
 * Sha256 object share one table: update() feeds the message, and finish() or finish_hex() closes
 * it and leaves the object ready for the next.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/encoding.h"

namespace orvane::crypto {
namespace {

std::string hex(const Digest& d) { return hex_encode(as_bytes(d)); }

struct HashVector {
  std::string input;
  std::string_view digest;
};

// FIPS 180-2 appendix B and the empty message.
const HashVector kSha256[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(CryptoSha256, PublishedVectors) {
  for (const auto& v : kSha256) {
    EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input;
    EXPECT_EQ(hex(sha256(v.input)), v.digest) << v.input;
  }
}

TEST(CryptoSha256, StreamingGivesTheSameDigestWhereverTheInputIsSplit) {
  const std::string_view abc = kSha256[1].input;
  // The bound includes abc.size(), so "abc" is split four ways, and the cuts at 0 and 3 also feed
  // an empty update, which must change nothing.
  for (size_t cut = 0; cut <= abc.size(); ++cut) {
    Sha256 h;
    h.update(abc.substr(0, cut));
    h.update(abc.substr(cut));
    EXPECT_EQ(h.finish_hex(), kSha256[1].digest) << "cut at " << cut;
  }
}

TEST(CryptoSha256, MillionTimesAInChunks) {
  Sha256 h;
  const std::string chunk(1000, 'a');
  // The chunks add up to 1000 * 1000 = 1,000,000 bytes. As 1000 is 15 * 64 + 40, chunks do not
  // line up with the 64-byte SHA-256 block, so partial blocks must carry over between updates.
  for (int i = 0; i < 1000; ++i) h.update(chunk);
  EXPECT_EQ(hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoSha256, FinishStartsAfresh) {
  Sha256 h;
  h.update("something else");
  h.finish();
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), kSha256[1].digest);
  // The finish_hex() above already reset h, so the move carries an empty state; leftover input
  // would make this the digest of more than "abc".
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), kSha256[1].digest);
}

struct HmacVector {
  // Literals convert up to their first zero byte, so a key or data containing one needs an
  // explicit length.
  std::string key;
  std::string data;
  std::string_view mac;  // RFC 4231 case 5 publishes only the first 128 bits
};

// RFC 4231 section 4, HMAC-SHA-256.
const HmacVector kHmac[] = {
    {std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
     "\x17\x18\x19",
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(CryptoHmac, Rfc4231Vectors) {
  for (size_t i = 0; i < std::size(kHmac); ++i) {
    const auto& v = kHmac[i];
    // Cutting to the length of the expected value lets the truncated vector share the loop: 128
    // bits are 32 hex digits, while the full ones compare all 64.
    EXPECT_EQ(hex(hmac_sha256(v.key, v.data)).substr(0, v.mac.size()), v.mac)
        << "test case " << i + 1;
  }
}

TEST(CryptoCompare, EqualOnlyForSameBytesAndLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The unequal pairs differ in the last byte, the first byte, or the length. The explicit length
  // 3 keeps the bytes after the zero in view, so stopping there would wrongly report equality.
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "Secret", false},
      {"secret", "secret2", false},
      {"secret", "", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(CryptoRandom, GivesTheLengthAskedAndFreshBytes) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32);
  const std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws coincide with probability 2^-256, so this does not fail by
  // chance.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
}

}  // namespace
}  // namespace orvane::crypto
