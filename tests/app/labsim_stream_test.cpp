// The simulator's large transfers, which benchmarks rely on: generated scans
// written into the scan archive as it is sent, and uploads read as they
// arrive. Both must give the very bytes and records the in-memory forms do.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "fakes/labsim.h"
#include "fakes/labsim_zip.h"
#include "support/sim_request.h"

namespace orvane::fakes {
namespace {

using orvane::testing::Method;

std::string generated(const std::string& name, uint64_t size) {
  std::string bytes(size, '\0');
  generated_scan(name, 0, bytes);
  return bytes;
}

TEST(LabSimStreamTest, GeneratedScansMakeTheSameArchiveAsKeptOnes) {
  auto sim = LabSim::start();
  // Sizes off the 64 KiB pieces the archive is written in, and one byte.
  const uint64_t big = (200 << 10) + 7;
  SimProtocol p = sim->protocols().front();  // 9001, with a kept scan
  p.id = 9201;
  p.scans = {{.name = "9201.pdf", .data = {}, .generated_size = big},
             {.name = "9201.2.pdf", .data = {}, .generated_size = 1}};
  sim->add_protocol(p);

  // Pieces made anywhere are the bytes of the whole.
  const std::string whole = generated("9201.pdf", big);
  std::string piece(1000, '\0');
  generated_scan("9201.pdf", 70000, piece);
  EXPECT_EQ(piece, whole.substr(70000, 1000));
  EXPECT_TRUE(whole.starts_with("%PDF-1.4\n% generated scan 9201.pdf\n"));
  EXPECT_NE(whole, generated("9202.pdf", big));

  const std::string kept = sim->protocols().front().scans.front().data;
  const SimReply archive = sim_request(
      sim->lab(), Method::post, "/api/laboratory/fgis/sync",
      R"({"action": "getScan", "type": "download", "list": [9001, 9201]})", "application/json");
  ASSERT_EQ(archive.status, 200);
  EXPECT_EQ(archive.body, stored_zip({{"9001.pdf", kept},
                                      {"9201.pdf", whole},
                                      {"9201.2.pdf", generated("9201.2.pdf", 1)}}));

  const SimReply one =
      sim_request(sim->lab(), Method::post, "/api/laboratory/fgis/sync",
                  R"({"action": "getScan", "type": "one", "list": [9201]})", "application/json");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, whole);
}

TEST(LabSimStreamTest, UploadsAreReadAsTheyArrive) {
  // File bytes that nearly make a delimiter, spread over many read pieces.
  std::string file;
  while (file.size() < (300 << 10)) file += "%PDF\r\n--b0undar\r\nx--b0undary ";
  const std::string file_part =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"9001.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      file + "\r\n";
  const std::string other_part =
      "--b0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot a file\r\n";
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"file only", file_part + "--b0undary--\r\n", 200},
      {"after another field", "preamble\r\n" + other_part + file_part + "--b0undary--\r\n", 200},
      {"no closing delimiter", file_part.substr(0, file_part.size() - 2), 400},
      {"no file field", other_part + "--b0undary--\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sim = LabSim::start();
    const SimReply r = sim_request(sim->fgis(), Method::post, "/api/v1/storage/common/files",
                                   c.body, "multipart/form-data; boundary=b0undary");
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto uploads = sim->uploads();
    if (c.status != 200) {
      EXPECT_TRUE(uploads.empty());
      continue;
    }
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, "9001.pdf");
    EXPECT_EQ(uploads[0].content_type, "application/pdf");
    EXPECT_EQ(uploads[0].size, file.size());
    EXPECT_EQ(uploads[0].sha256, crypto::sha256_hex(file));
  }
}

}  // namespace
}  // namespace orvane::fakes
