/*
 * Keeps a folder of test certificates and keys and uses OpenSSL to issue, list, sign and verify
 * with it. Issued certificates lie in "my" as PEM files named by thumbprint; the root certificates
 * and keys lie beside that folder, and roots.pem holds the ones to trust. issue() has to come
 * first, since sign() and trusted() load the files it writes. trusted() and verify() read
 * roots.pem anew on each call, so the folder is the only state shared between runs. Most failures
 * throw through fail(), while verify() returns its findings as a Check.
 */
#include "fakes/signing_tool/tool_store.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace orvane::fakes::signing {

namespace fs = std::filesystem;

namespace {

// The attribute the stand-in adds for an enhanced signature: the OID of a
// signature time-stamp token, holding a note of its own instead of a token.
constexpr const char* kTimestampOid = "1.2.840.113549.1.9.16.2.14";

// Turns an OpenSSL free function into a deleter type, so the pointers below release their objects
// on every path, including when fail() throws.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("signing tool store: " + what); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents and flushes before returning, so an open or write failure is thrown
// here and not lost in the destructor.
void write_all(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out.flush()) fail("cannot write " + path.string());
}

// The BIO reads straight from the string's memory without copying it, so the string must outlive
// the BIO. That is why the callers keep the text in a named variable.
BioPtr memory_bio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bio_text(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  // p points into the BIO's own buffer, so the text is copied out by length before the BIO is
  // freed.
  return std::string(p, static_cast<size_t>(n));
}

CertPtr load_cert(const fs::path& path) {
  const std::string pem = read_all(path);
  auto bio = memory_bio(pem);
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("bad certificate " + path.string());
  return cert;
}

KeyPtr load_key(const fs::path& path) {
  const std::string pem = read_all(path);
  auto bio = memory_bio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("bad key " + path.string());
  return key;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted and load_key() can read it
  // without asking.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

// SHA-1 over the certificate's DER form in upper-case hex: 20 bytes become 40 characters, and a
// byte 0xA7 becomes "A7". The result also names the files in "my", so its form must stay the same
// for existing stores.
std::string thumbprint_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  static const char* const digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context gives the extension code access to both certificates; the "hash" value, for
  // instance, is worked out from the subject's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext() stores a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` under `subject`, signed by `issuer` (itself when
// null).
CertPtr make_cert(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& subject,
                  X509* issuer, EVP_PKEY* issuer_key, bool ca, int not_before_days, int not_after_days) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit: a random value of all ones becomes 0x7FFFFFFFFFFFFFFF. The
  // serial therefore fits in eight bytes of DER without a leading zero.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Offsets are in days from now and may be negative: -3650 starts the validity about ten years
  // ago, and a negative end makes a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), long{not_before_days} * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), long{not_after_days} * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subject) {
    if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0)) {
      fail("subject field " + field);
    }
  }
  // With no issuer, the certificate's own subject name and key are used, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,nonRepudiation");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("signing a certificate");
  return cert;
}

// The root named `name` (root or untrusted_root), made on first use; a
// trusted one is added to roots.pem.
std::pair<CertPtr, KeyPtr> root(const fs::path& store, const std::string& name, bool trusted) {
  const fs::path crt = store / (name + ".crt");
  const fs::path key = store / (name + ".key");
  // An existing root is reused, so certificates issued in separate runs chain to the same one. Its
  // key must be there too, or load_key() throws.
  if (fs::exists(crt)) return {load_cert(crt), load_key(key)};
  KeyPtr k(EVP_EC_gen("P-256"));
  CertPtr c = make_cert(k.get(), {{"CN", trusted ? "Тестовый УЦ" : "Непроверенный УЦ"}, {"O", "Stand-in"}},
                        nullptr, nullptr, true, -3650, 3650);
  write_all(crt, cert_pem(c.get()));
  write_all(key, key_pem(k.get()));
  if (trusted) {
    // Appended only when the root is created, so reusing it does not add it again. The untrusted
    // root is left out, and that absence is what makes its certificates fail the chain check.
    std::ofstream roots(store / "roots.pem", std::ios::binary | std::ios::app);
    roots << cert_pem(c.get());
  }
  return {std::move(c), std::move(k)};
}

StorePtr trust_store(const fs::path& store) {
  StorePtr st(X509_STORE_new());
  const fs::path roots = store / "roots.pem";
  // With no roots file the trust store is empty, so chain checks fail and nothing is thrown.
  if (!fs::exists(roots)) return st;
  const std::string pem = read_all(roots);
  auto bio = memory_bio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(st.get(), cert);
    // The store holds its own reference to the certificate, so the one from the PEM reader is
    // released here. The loop ends when no further certificate can be read.
    X509_free(cert);
  }
  return st;
}

std::string text_of_time(const ASN1_TIME* t) {
  // Gives text such as "31/12/2030 23:59:59 UTC"; ASN1_TIME_to_tm() yields UTC, so no zone
  // conversion is needed.
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S UTC", &tm);
  return buf;
}

std::string text_of_name(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0,
                     XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB));
  return bio_text(bio.get());
}

// DER as it stands, or the DER of Base64 text.
std::string as_der(const std::string& signature) {
  // DER of a CMS message starts with the SEQUENCE tag 0x30. Its Base64 text starts with "M"
  // instead, because the top six bits of 0x30 are 12, so the first byte tells the two apart.
  if (!signature.empty() && static_cast<unsigned char>(signature[0]) == 0x30) return signature;
  auto b64 = memory_bio(signature);
  BIO* decoder = BIO_new(BIO_f_base64());
  // BIO_free_all() frees the whole chain, so b64 gives up its ownership to avoid a double free.
  BioPtr chain(BIO_push(decoder, b64.release()));
  std::string out;
  char buf[4096];
  // Text that is not Base64 decodes to nothing or to bytes that do not parse, and verify() then
  // reports it as unreadable.
  for (int n; (n = BIO_read(chain.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string issue(const fs::path& store, const IssueOptions& options) {
  fs::create_directories(store / "my");
  // The root is created on the first issue of its kind; later calls load it from the store.
  auto [root_cert, root_key] = root(store, options.untrusted ? "untrusted_root" : "root", !options.untrusted);
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert = make_cert(key.get(), options.subject, root_cert.get(), root_key.get(), false,
                           options.not_before_days, options.not_after_days);
  const std::string thumbprint = thumbprint_of(cert.get());
  write_all(store / "my" / (thumbprint + ".crt"), cert_pem(cert.get()));
  // Without the key file the certificate is still listed, with no private key, but sign() cannot
  // load a key for it.
  if (options.private_key) write_all(store / "my" / (thumbprint + ".key"), key_pem(key.get()));
  return thumbprint;
}

// Checks the chain against roots.pem alone, with no extra intermediates. X509_verify_cert() also
// tests the validity dates against the current time, so an expired certificate is not trusted. A
// missing certificate file throws.
bool trusted(const fs::path& store, const std::string& thumbprint) {
  CertPtr cert = load_cert(store / "my" / (thumbprint + ".crt"));
  StorePtr st = trust_store(store);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), st.get(), cert.get(), nullptr);
  return X509_verify_cert(ctx.get()) == 1;
}

std::string sign(const fs::path& store, const std::string& thumbprint, const std::string& data,
                 const SignOptions& options) {
  // CMS_BINARY keeps line ends in the data as they are, so the digest matches the file's bytes.
  // CMS_PARTIAL leaves the structure open so that signers can be added before CMS_final().
  const int flags = CMS_BINARY | CMS_PARTIAL | (options.attached ? 0 : CMS_DETACHED);
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) fail("CMS_sign");
  CMS_set_detached(cms.get(), options.attached ? 0 : 1);

  std::vector<std::string> signers{thumbprint};
  if (!options.second_signer.empty()) signers.push_back(options.second_signer);
  for (size_t i = 0; i < signers.size(); ++i) {
    CertPtr cert = load_cert(store / "my" / (signers[i] + ".crt"));
    KeyPtr key = load_key(store / "my" / (signers[i] + ".key"));
    // Only the first signer can be named by key identifier instead of issuer and serial; that
    // needs the subject key identifier make_cert() puts in.
    const unsigned signer_flags = (i == 0 && options.key_identifier) ? CMS_USE_KEYID : 0;
    // Takes its own references, so cert and key can be released at the end of each pass. It also
    // embeds the certificate, which is how verify() finds the signer without being given one.
    if (CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), signer_flags) == nullptr) {
      fail("CMS_add1_signer");
    }
  }
  auto in = memory_bio(data);
  // Reads the data, computes the digests and signs; all signers must have been added by now.
  if (!CMS_final(cms.get(), in.get(), nullptr, flags)) fail("CMS_final");

  if (options.timestamp) {
    // Added after signing, which is possible because unsigned attributes are not covered by the
    // signature. Only the first signer gets the note.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const std::string note = "stand-in time stamp " + std::to_string(std::time(nullptr)) + " " +
                             options.timestamp_source;
    if (!CMS_unsigned_add1_attr_by_txt(si, kTimestampOid, V_ASN1_OCTET_STRING, note.data(),
                                       static_cast<int>(note.size()))) {
      fail("time-stamp attribute");
    }
  }

  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself, so it is copied and then released
  // with OPENSSL_free().
  const int n = i2d_CMS_ContentInfo(cms.get(), &der);
  if (n <= 0) fail("i2d_CMS_ContentInfo");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Tests in the order readable, data matches, chain, time stamp, and returns the first failure. A
// signature over changed data is therefore a mismatch even when its signer is untrusted too.
Check verify(const fs::path& store, const std::string& data, const std::string& signature, bool chain,
             bool timestamp) {
  const std::string der = as_der(signature);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // Parsing moves p past what it consumed, so this also rejects a valid message followed by extra
  // bytes.
  if (!cms || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return Check::unreadable;

  StorePtr st = trust_store(store);
  {
    auto content = memory_bio(data);
    // Leaves the signer's certificate unchecked, so a failure here concerns the signature or the
    // data and not trust.
    if (CMS_verify(cms.get(), nullptr, st.get(), content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      return Check::mismatch;
    }
  }
  if (chain) {
    // The first pass read its BIO to the end, so the second needs a fresh one over the same data.
    auto content = memory_bio(data);
    if (CMS_verify(cms.get(), nullptr, st.get(), content.get(), nullptr, CMS_BINARY) != 1) {
      return Check::untrusted;
    }
  }
  if (timestamp) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    ASN1_OBJECT* oid = OBJ_txt2obj(kTimestampOid, 1);
    bool found = true;
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
      // A negative index means the attribute is absent, and one signer without it is enough to
      // fail. The attribute's contents are not examined.
      if (CMS_unsigned_get_attr_by_OBJ(sk_CMS_SignerInfo_value(infos, i), oid, -1) < 0) found = false;
    }
    ASN1_OBJECT_free(oid);
    if (!found) return Check::no_timestamp;
  }
  return Check::valid;
}

std::vector<Listed> list(const fs::path& store) {
  std::vector<Listed> out;
  std::error_code ec;
  // With the error code passed in, a missing "my" folder gives an empty range and so an empty
  // list, where the plain constructor would throw.
  for (const auto& entry : fs::directory_iterator(store / "my", ec)) {
    if (entry.path().extension() != ".crt") continue;
    CertPtr cert = load_cert(entry.path());
    Listed l;
    l.thumbprint = thumbprint_of(cert.get());
    l.subject = text_of_name(X509_get_subject_name(cert.get()));
    l.issuer = text_of_name(X509_get_issuer_name(cert.get()));
    l.not_before = text_of_time(X509_get0_notBefore(cert.get()));
    l.not_after = text_of_time(X509_get0_notAfter(cert.get()));
    // Looks for the key under the computed thumbprint, not under the name of the .crt file.
    l.private_key = fs::exists(store / "my" / (l.thumbprint + ".key"));
    out.push_back(std::move(l));
  }
  // Directory order is unspecified, so sorting gives the same listing on each run.
  std::ranges::sort(out, {}, &Listed::thumbprint);
  return out;
}

}  // namespace orvane::fakes::signing
