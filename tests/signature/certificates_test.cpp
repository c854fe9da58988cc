// The certificate listing of `certmgr -list -store uMy`, read line by line.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "signature/certificates.h"
#include "support/scoped_env.h"

namespace orvane::signature {
namespace {

using namespace std::chrono;

// Builds a UTC time from calendar parts, without the parser under test, so that expected values do
// not depend on it.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// Thumbprints have 40 hexadecimal digits, two for each of the 20 bytes of a SHA-1 hash.
const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// One block of the listing; an empty value leaves its line out.
std::string block(int n, const std::string& subject, const std::string& thumbprint,
                  const std::string& key = "Yes", const std::string& before = "01/01/2026 00:00:00 UTC",
                  const std::string& after = "31/12/2027 23:59:59 UTC") {
  std::string out = std::to_string(n) + "-------\n";
  // The issuer has a common name too. The case without a subject expects the fallback name, so a
  // reader that took this line for the holder would be caught.
  out += "Issuer              : CN=УЦ, O=Центр\n";
  if (!subject.empty()) out += "Subject             : " + subject + "\n";
  out += "Serial              : 0x7C00\n";
  if (!thumbprint.empty()) out += "SHA1 Thumbprint     : " + thumbprint + "\n";
  if (!before.empty()) out += "Not valid before    : " + before + "\n";
  if (!after.empty()) out += "Not valid after     : " + after + "\n";
  if (!key.empty()) out += "PrivateKey Link     : " + key + "\n";
  return out;
}

TEST(CertificateListing, KeepsUsableCertificatesInOrder) {
  // The default validity, from the start of 2026 to the end of 2027, contains this moment. The
  // "expired" certificate ended at 23:59:59 the day before, and the "not yet valid" one starts at
  // midnight, twelve hours later.
  const SysTime now = at(2026, 6, 1, 12, 0, 0);
  const std::string header = "Certmgr 1.1 (c) tool\n=====================\n";
  const std::string footer = "=====================\n[ErrorCode: 0x00000000]\n";
  struct Case {
    const char* name;
    std::string listing;
    // Thumbprint, shown name and end of validity, the last as UTC text or empty when it is not
    // known.
    std::vector<Certificate> expected;
  };
  // A certificate needs a private key link of "Yes" in any letter case and a thumbprint of 40
  // digits once separators are gone: "aa:aa aaaa-" gives 8 digits and the rest of kA the other 32.
  // Dates that are absent or unreadable do not drop a certificate, they leave its end empty. Of
  // two blocks with one thumbprint the first is kept. The result is sorted by name, then by
  // thumbprint, so Абрамов comes before Яковлев although listed after him.
  const Case cases[] = {
      {"several, sorted by name",
       header + block(1, "CN=Яковлев, O=Лаб", kA) + block(2, "O=Лаб, CN=Абрамов", kB) + footer,
       {{kB, "Абрамов", "2027-12-31T23:59:59Z"}, {kA, "Яковлев", "2027-12-31T23:59:59Z"}}},
      {"equal names by thumbprint", block(1, "CN=Один", kC) + block(2, "CN=Один", kA),
       {{kA, "Один", "2027-12-31T23:59:59Z"}, {kC, "Один", "2027-12-31T23:59:59Z"}}},
      {"no private key", block(1, "CN=A", kA, "No") + block(2, "CN=B", kB, ""),
       {}},
      {"private key flag in any case", block(1, "CN=A", kA, "yES"), {{kA, "A", "2027-12-31T23:59:59Z"}}},
      {"expired", block(1, "CN=A", kA, "Yes", "01/01/2020 00:00:00 UTC", "31/05/2026 23:59:59 UTC"), {}},
      {"not yet valid", block(1, "CN=A", kA, "Yes", "02/06/2026 00:00:00 UTC"), {}},
      {"same thumbprint twice", block(1, "CN=A", kA) + block(2, "CN=Другой", kA),
       {{kA, "A", "2027-12-31T23:59:59Z"}}},
      {"thumbprint missing or short",
       block(1, "CN=A", "") + block(2, "CN=B", kB.substr(1)), {}},
      {"thumbprint typed loosely", block(1, "CN=A", "aa:aa aaaa-" + kA.substr(8)),
       {{kA, "A", "2027-12-31T23:59:59Z"}}},
      {"no times", block(1, "CN=A", kA, "Yes", "", ""), {{kA, "A", ""}}},
      {"unreadable times count as absent", block(1, "CN=A", kA, "Yes", "вчера", "2030-01-01"),
       {{kA, "A", ""}}},
      {"dots between date parts", block(1, "CN=A", kA, "Yes", "01.01.2026 00:00:00 UTC", "01.07.2026 10:00:00 UTC"),
       {{kA, "A", "2026-07-01T10:00:00Z"}}},
      {"no subject", block(1, "", kA), {{kA, "Сертификат без общего имени", "2027-12-31T23:59:59Z"}}},
      {"CR LF lines", [] {
         // A carriage return left at the end of a value would turn "Yes" into another word and
         // lose the certificate, so the whole block is repeated with CR LF endings.
         std::string s = block(1, "CN=A", kA);
         std::string out;
         for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return out;
       }(), {{kA, "A", "2027-12-31T23:59:59Z"}}},
      {"values of one block do not leak into the next",
       block(1, "CN=A", kA) + "2-------\nSubject : CN=B\n", {{kA, "A", "2027-12-31T23:59:59Z"}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors are compared element by element, so the order of the certificates counts as well as
    // their fields.
    EXPECT_EQ(parse_certificates(c.listing, now), c.expected);
  }
}

TEST(CertificateListing, DisplayNameFromSubject) {
  struct Case {
    std::string subject;
    std::string expected;
  };
  // Inside quotes a comma does not end the value and a doubled quote means one quote character.
  // The key is matched whole and in any letter case, so "cn" counts and "OCN" does not. Control
  // characters are dropped and spaces at the ends trimmed. The first common name wins; an empty
  // one counts as none.
  const Case cases[] = {
      {"CN=Иванов Иван, O=Лаборатория, C=RU", "Иванов Иван"},
      {"O=Лаб, CN=\"ООО \"\"Ромашка\"\", филиал\", C=RU", "ООО \"Ромашка\", филиал"},
      {"cn = Петров , O=x", "Петров"},
      {"O=Лаборатория, C=RU", "Сертификат без общего имени"},
      {"E=a@b.ru, CN=", "Сертификат без общего имени"},
      {"OCN=поддельный, CN=настоящий", "настоящий"},
      {"CN=\tИван\x01 Иванович\x7F", "Иван Иванович"},
      {"CN=Первый, CN=Второй", "Первый"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(display_name(c.subject), c.expected);
  }
}

TEST(CertificateListing, ValidityTimes) {
  const SysTime t = at(2026, 2, 1, 10, 20, 30);
  struct Case {
    std::string text;
    std::optional<SysTime> expected;
  };
  // Day and month need two digits, both separators must be the same, and the date must exist, so
  // 31 February is refused. A zone word is required, but an unknown one such as QQQ is read as
  // UTC. Signed 64-bit nanoseconds counted from 1970 run from 1677 into April 2262, which is why
  // the first day of 2262 still fits.
  const Case cases[] = {
      {"01/02/2026 10:20:30 UTC", t},
      {"01.02.2026 10:20:30 UTC", t},
      {"01/02/2026  10:20:30 UTC", t},
      {"01/02/2026 10:20:30 QQQ", t},
      {"01/02/2026 10:20:30", std::nullopt},
      {"1/2/2026 10:20:30 UTC", std::nullopt},
      {"31/02/2026 10:20:30 UTC", std::nullopt},
      {"01-02-2026 10:20:30 UTC", std::nullopt},
      {"01/02.2026 10:20:30 UTC", std::nullopt},
      {"2026-02-01T10:20:30Z", std::nullopt},
      // Years a nanosecond clock cannot hold (the first found by fuzzing).
      {"02/01/7728 00:00:00 UTC", std::nullopt},
      {"01/01/1600 00:00:00 UTC", std::nullopt},
      {"01/01/2262 00:00:00 UTC", at(2262, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_certificate_time(c.text), c.expected);
  }
}

TEST(CertificateListing, ZoneOfThisComputerKeepsItsOffset) {
  // In a POSIX TZ value the sign is reversed: "MSK-3" is three hours ahead of UTC, so 13:20:30 MSK
  // is 10:20:30 UTC. The tzset call makes the C library take up the changed variable.
  orvane::testing::ScopedEnv tz("TZ", "MSK-3");
  ::tzset();
  EXPECT_EQ(parse_certificate_time("01/02/2026 13:20:30 MSK"), at(2026, 2, 1, 10, 20, 30));
  // A time marked UTC is not shifted, whatever the local zone.
  EXPECT_EQ(parse_certificate_time("01/02/2026 13:20:30 UTC"), at(2026, 2, 1, 13, 20, 30));
}

TEST(CertificateListing, CertmgrBesideTheTool) {
  // The lister is sought in the directory of the signing tool. When the tool's name has a longer
  // ending, as in "cryptcp.x64.exe", the name with that same ending is tried first and the plain
  // names after it.
  EXPECT_EQ(certmgr_candidates("/opt/cprocsp/bin/amd64/cryptcp"),
            (std::vector<std::filesystem::path>{"/opt/cprocsp/bin/amd64/certmgr",
                                                "/opt/cprocsp/bin/amd64/certmgr.exe"}));
  EXPECT_EQ(certmgr_candidates("/p/cryptcp.x64.exe"),
            (std::vector<std::filesystem::path>{"/p/certmgr.x64.exe", "/p/certmgr", "/p/certmgr.exe"}));
}

}  // namespace
}  // namespace orvane::signature
