// The detached-signature reader over signatures OpenSSL made, and over
// signatures taken apart and put together again with one fault each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "signature/cms.h"
#include "signature/der.h"
#include "signature/signing_store.h"

namespace orvane::signature {
namespace {

namespace signing = orvane::fakes::signing;
using testing::SharedStore;

const std::string kData = "протокол испытаний №1\n";

// Signs kData with the store's first signer, detached unless the options say otherwise. Each call
// signs anew: the comparison test below expects a second signature by the same key not to pass for
// the first.
std::string sign(signing::SignOptions options = {}) {
  const auto& store = SharedStore::get();
  return signing::sign(store.dir.path(), store.signer, kData, options);
}

using signing::tlv;

// Splits the content of a DER element into its direct children, each with its header. The pieces
// are copied, so they outlive the input.
std::vector<std::string> children(std::string_view content) {
  std::vector<std::string> out;
  while (!content.empty()) {
    auto e = der::take(content);
    if (!e) ADD_FAILURE() << "not DER";
    // A refused read leaves the input where it was, so without this break the loop would never
    // end.
    if (!e) break;
    out.emplace_back(e->whole);
  }
  return out;
}

// The result is a view into the argument, whose bytes must stay alive while it is used. Unreadable
// input gives an empty view.
std::string_view content_of(std::string_view whole) {
  auto e = der::take(whole);
  return e ? e->content : std::string_view();
}

// A signature taken apart: the SignedData fields before signerInfos, and the
// one signer's fields.
struct Parts {
  // By position: 1 holds the digest algorithms, 2 the content info, 3 the certificates. Tests
  // change fields through these indexes.
  std::vector<std::string> signed_data;
  // By position: 0 version, 1 signer identifier, 2 digest algorithm, 3 signed attributes, 4
  // signature algorithm, 5 signature. Unsigned attributes follow when there are any.
  std::vector<std::string> signer;

  static Parts of(const std::string& der) {
    const auto info = children(content_of(der));  // OID, [0]
    // Two layers come off here: the [0] wrapper, then the SEQUENCE inside it. If a layer is
    // unreadable, children returns too few items and at() throws instead of reading past the end.
    const auto fields = children(content_of(content_of(info.at(1))));
    Parts p;
    // The last field is the set of signers. It is left out here because der() builds it again from
    // the signer's own fields.
    p.signed_data.assign(fields.begin(), fields.end() - 1);
    const auto signers = children(content_of(fields.back()));
    p.signer = children(content_of(signers.at(0)));
    return p;
  }

  // Puts the parts together again, with the one signer repeated signer_copies times; 0 leaves an
  // empty set. Every enclosing length is computed afresh, so a changed field does not break the
  // layers around it and the reader has to notice the change itself.
  std::string der(int signer_copies = 1) const {
    std::string sd, signer_info = tlv(0x30, join(signer)), signers;
    for (const auto& f : signed_data) sd += f;
    for (int i = 0; i < signer_copies; ++i) signers += signer_info;
    sd += tlv(0x31, signers);
    return tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02") + tlv(0xA0, tlv(0x30, sd)));
  }

  static std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += i;
    return out;
  }
};

// The attribute type the tests hang on a signer: with a value it is a permitted addition, with an
// empty set of values the signature is refused.
const std::string kAttributeOid = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x0E");

// Wraps the text at 64 characters with CR LF and puts blanks and line ends around it, so 100
// characters become lines of 64 and 36. The reader has to skip all this white space.
std::string base64_lines(const std::string& der) {
  const std::string text = base64_encode(der);
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
  return "\n  " + out + "  \n";
}

TEST(CmsReader, ReadsSignaturesOpenSslMade) {
  struct Case {
    const char* name;
    signing::SignOptions options;
    bool base64;
    unsigned char sid_tag;
  };
  // The tag shows which form of signer identifier was read: 0x30 is the SEQUENCE of issuer and
  // serial number, 0x80 the context tag [0] of a key identifier.
  const Case cases[] = {
      {"issuer and serial", {}, false, 0x30},
      {"subject key identifier", {.key_identifier = true}, false, 0x80},
      {"with a time stamp", {.timestamp = true, .timestamp_source = "http://tsa.test/tsp"}, false, 0x30},
      {"Base64 in lines of 64", {}, true, 0x30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = sign(c.options);
    auto read = read_detached(c.base64 ? base64_lines(der) : der);
    ASSERT_TRUE(read) << read.error().message();
    // Whatever form the input had, the result carries the binary DER, and the positions checked
    // below refer to those bytes.
    EXPECT_EQ(read->der, der);
    const auto& id = read->identity;
    const auto parts = Parts::of(der);
    // Each part is the very element of the signature, found where it lies.
    EXPECT_EQ(id.digest_algorithms.in(der), parts.signed_data.at(1));
    // A content type and nothing after it: this is how a detached signature looks, with no
    // document inside.
    EXPECT_EQ(id.encap_content_info.in(der), tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01")));
    EXPECT_EQ(id.version.in(der), parts.signer.at(0));
    EXPECT_EQ(id.sid.in(der), parts.signer.at(1));
    // Plain char may be signed, and then 0x80 would compare as -128; the cast keeps it 128.
    EXPECT_EQ(static_cast<unsigned char>(id.sid.in(der)[0]), c.sid_tag);
    EXPECT_EQ(id.digest_algorithm.in(der), parts.signer.at(2));
    EXPECT_EQ(id.signed_attrs.in(der), parts.signer.at(3));
    EXPECT_EQ(id.signature_algorithm.in(der), parts.signer.at(4));
    EXPECT_EQ(id.signature.in(der), parts.signer.at(5));
    // Size zero is how the reader marks absent unsigned attributes.
    EXPECT_EQ(id.unsigned_attrs.size != 0, c.options.timestamp);
  }
}

TEST(CmsReader, RefusesMalformedSignatures) {
  const auto& store = SharedStore::get();
  const std::string good = sign();
  const Parts parts = Parts::of(good);
  const std::string shared = kUnreadableSignature;
  const std::string detached_only = "принимается только отсоединённая подпись без содержимого документа";
  const std::string one_signer = "подпись должна содержать ровно одного подписанта";

  // Each change works on a fresh copy of the good parts, so a case carries its own fault and none
  // from the cases before it.
  auto changed = [&](const std::function<void(Parts&)>& change, int copies = 1) {
    Parts p = parts;
    change(p);
    return p.der(copies);
  };
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // Faults in the encoding or in a field share one message, while embedded content and a wrong
  // number of signers have messages of their own. The two size cases at the end are each one byte
  // over their limit: a tag byte plus kMaxSignatureBytes, and kMaxSignatureText plus one
  // character.
  const Case cases[] = {
      {"empty", "", shared},
      {"truncated", good.substr(0, good.size() - 1), shared},
      {"trailing byte", good + std::string(1, '\0'), shared},
      {"indefinite length", "\x30\x80" + std::string(content_of(good)) + std::string(2, '\0'), shared},
      {"length longer than needed", [&] {
         const std::string_view content = content_of(good);
         std::string d("\x30\x84", 2);
         // Writes the length in four bytes, highest first. A content of 300 bytes would get 00 00
         // 01 2C, where DER demands the shortest form, 82 01 2C.
         for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<char>(content.size() >> shift));
         return d + std::string(content);
       }(), shared},
      {"Base64 that is not", "MIIB!!!!", shared},
      {"not signed data", [&] {
         std::string d = good;
         // Changes the last of the nine bytes of the content type. No length moves, so the input
         // is still well-formed DER, but of another type.
         d[d.find("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02") + 8] = 0x03;
         return d;
       }(), shared},
      {"content embedded by OpenSSL",
       signing::sign(store.dir.path(), store.signer, kData, {.attached = true}), detached_only},
      {"content embedded", changed([](Parts& p) {
         // Adds a [0] element with four bytes of content after the type, which makes the signature
         // carry its document.
         p.signed_data[2] = tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01") +
                                          tlv(0xA0, tlv(0x04, "data")));
       }), detached_only},
      {"two signers by OpenSSL",
       signing::sign(store.dir.path(), store.signer, kData, {.second_signer = store.second}), one_signer},
      {"one signer twice", changed([](Parts&) {}, 2), one_signer},
      {"no signer", changed([](Parts&) {}, 0), one_signer},
      {"no digest algorithms", changed([](Parts& p) { p.signed_data[1] = tlv(0x31, ""); }), shared},
      {"no signed attributes", changed([](Parts& p) { p.signer.erase(p.signer.begin() + 3); }), shared},
      {"empty signature", changed([](Parts& p) { p.signer[5] = tlv(0x04, ""); }), shared},
      {"empty version", changed([](Parts& p) { p.signer[0] = tlv(0x02, ""); }), shared},
      {"unsigned attribute without value",
       changed([](Parts& p) { p.signer.push_back(tlv(0xA1, tlv(0x30, kAttributeOid + tlv(0x31, "")))); }),
       shared},
      {"something after the signature", changed([](Parts& p) { p.signer.push_back(tlv(0x04, "x")); }),
       shared},
      {"algorithm with two parameters",
       changed([](Parts& p) {
         // Two NULLs go after whatever the algorithm already has, so it ends up with more than one
         // parameter either way.
         p.signer[2] = tlv(0x30, std::string(content_of(p.signer[2])) + tlv(0x05, "") + tlv(0x05, ""));
       }),
       shared},
      {"DER over 16 MiB", "\x30" + std::string(kMaxSignatureBytes, 'x'), shared},
      {"text over the Base64 cap", std::string(kMaxSignatureText + 1, 'A'), shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_detached(c.input);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

TEST(CmsReader, SameSignerSurvivesOnlyUnsignedAdditions) {
  const std::string before = sign();
  const Parts parts = Parts::of(before);
  auto changed = [&](const std::function<void(Parts&)>& change) {
    Parts p = parts;
    change(p);
    return p.der();
  };
  // The value is a plain octet string and no real time stamp; the comparison accepts it, so it
  // does not judge what an unsigned attribute says.
  const std::string stamp = tlv(0xA1, tlv(0x30, kAttributeOid + tlv(0x31, tlv(0x04, "stamp"))));
  const std::string container = "криптосервис изменил неизменяемые поля контейнера подписи";
  const std::string signer = "криптосервис изменил данные подписанта или исходную подпись";
  struct Case {
    const char* name;
    std::string after;
    std::string error;  // empty: the same signer
  };
  // Bytes outside the signer may not change either, except that certificates may go: a second
  // digest algorithm gives the container message. Flipping the lowest bit of a last byte changes a
  // signed attribute or the signature without touching a length, so the input still parses and the
  // comparison itself has to refuse it.
  const Case cases[] = {
      {"unchanged", before, ""},
      {"as Base64", base64_lines(before), ""},
      {"time stamp added", changed([&](Parts& p) { p.signer.push_back(stamp); }), ""},
      {"certificates dropped", changed([](Parts& p) { p.signed_data.erase(p.signed_data.begin() + 3); }), ""},
      {"digest algorithm added", changed([](Parts& p) {
         p.signed_data[1] = tlv(0x31, std::string(content_of(p.signed_data[1])) +
                                          tlv(0x30, tlv(0x06, "\x2B\x0E\x03\x02\x1A")));
       }), container},
      {"signed attribute changed", changed([](Parts& p) { p.signer[3].back() ^= 1; }), signer},
      {"signature replaced", changed([](Parts& p) { p.signer[5].back() ^= 1; }), signer},
      {"another signer", sign(), signer},
      {"unreadable", before.substr(0, 10), kUnreadableSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto same = same_detached_signer(before, c.after);
    if (c.error.empty()) {
      EXPECT_TRUE(same) << same.error().message();
    } else {
      ASSERT_FALSE(same);
      EXPECT_EQ(same.error().message(), c.error);
    }
  }
}

TEST(DerReader, RefusesWhatOnlyBerAllows) {
  struct Case {
    const char* name;
    std::string input;
    bool readable;
  };
  // Up to 127 a length fits in one byte, so 128 is the first that needs the long form, 81 80.
  // Likewise tag numbers up to 30 fit in the first byte: 31 (1F) may use the extra byte, 30 (1E)
  // may not. DER allows one encoding for each value, so the longer spellings are refused.
  const Case cases[] = {
      {"short form", std::string("\x04\x01x", 3), true},
      {"long form where short fits", std::string("\x04\x81\x01x", 4), false},
      {"long form needed", "\x04\x81\x80" + std::string(128, 'x'), true},
      {"leading zero length byte", "\x04\x82\x00\x80" + std::string(128, 'x'), false},
      {"indefinite", std::string("\x30\x80\x00\x00", 4), false},
      {"length past the input", std::string("\x04\x05x", 3), false},
      {"high tag number", std::string("\x9F\x1F\x01x", 4), true},
      {"high tag form for a low number", std::string("\x9F\x1E\x01x", 4), false},
      {"high tag with a leading zero digit", std::string("\x9F\x80\x1F\x01x", 5), false},
      {"header only", std::string("\x04", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view in = c.input;
    auto e = der::take(in);
    EXPECT_EQ(e.has_value(), c.readable);
    // A read takes the whole element; a refusal takes nothing.
    EXPECT_EQ(in.size(), e ? 0 : c.input.size());
  }
}

}  // namespace
}  // namespace orvane::signature
