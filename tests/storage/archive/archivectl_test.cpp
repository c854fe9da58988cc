// orvane-archivectl run as an administrator runs it.
#include <gtest/gtest.h>

#include <fstream>

#include "storage/archive/package.h"
#include "storage/archive/store.h"
#include "base/crypto.h"
#include "support/file_contents.h"
#include "base/context.h"
#include "platform/process.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace orvane::archive {
namespace {

platform::ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(ORVANE_BUILD_DIR) + "/orvane-archivectl");
  auto [ctx, cancel] = Context::background().with_timeout(std::chrono::seconds(60));
  auto r = platform::run_process(ctx, {.argv = std::move(args)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : platform::ProcessResult{};
}

TEST(Archivectl, InspectPrintsTheSummaryAndDigestOrTheRefusal) {
  testing::TempDir dir("archivectl");
  testing::PackagePlan p = testing::sample_package();
  p.manifest.set("sourceId", 901);
  std::ofstream(dir / "good.zip", std::ios::binary) << testing::build_package(p);
  const auto inspected = inspectPackage(dir / "good.zip");
  ASSERT_TRUE(inspected) << inspected.error().message();

  const auto good = run({"inspect", (dir / "good.zip").string()});
  EXPECT_EQ(good.exit_code, 0);
  EXPECT_EQ(good.err, "");
  EXPECT_NE(good.out.find("number: П-2026/17\n"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("sourceId: 901\n"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("files: 3\n"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find(inspected->manifest.files[0].sha256 + "  protocol.pdf\n"), std::string::npos) << good.out;
  EXPECT_TRUE(good.out.ends_with("digest: " + inspected->digest + "\n")) << good.out;

  p.zip.entries.push_back({.name = "stray.txt", .data = "x"});
  std::ofstream(dir / "bad.zip", std::ios::binary) << testing::build_package(p);
  const auto bad = run({"inspect", (dir / "bad.zip").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "в ZIP есть лишняя запись \"stray.txt\"\n");

  EXPECT_EQ(run({"inspect"}).exit_code, 2);
}

TEST(Archivectl, ImportListShowAndVerify) {
  testing::TempDir dir("archivectl");
  const std::string root = (dir / "archive").string();
  testing::PackagePlan p = testing::sample_package();
  testing::add_document(p, "akt.pdf", "act scan", "scan");
  std::ofstream(dir / "in.zip", std::ios::binary) << testing::build_package(p);
  std::ofstream(dir / "policy.json") << R"({"archiveScans":false,"retentionAmount":1})";

  const auto imported = run({"import", "--root", root, "--policy", (dir / "policy.json").string(),
                             (dir / "in.zip").string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  const std::string id = archiveID("П-2026/17", 1, 0);
  EXPECT_EQ(imported.out, id + "  " + imported.out.substr(66, 20) +
                              "  П-2026/17  версия 1  файлов: 3  хранить до 2027-12-01\n");
  const auto listed = run({"list", "--root", root});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, imported.out);
  const auto shown = run({"show", "--root", root, id});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.out.find("  \"fileCount\": 3,\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("akt.pdf"), std::string::npos) << shown.out;
  const auto clean = run({"verify", "--root", root});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "проверено комплектов: 1, с расхождениями: 0\n");

  const auto refused = run({"import", "--root", root, "--policy", (dir / "missing.json").string(),
                            (dir / "in.zip").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(run({"list"}).err, "не указан каталог локального архива\n");
  EXPECT_EQ(run({"list", "--root", root, "extra"}).exit_code, 2);

  // Each way the archive can stop agreeing with itself, one at a time.
  const std::filesystem::path folder = dir / "archive" / "packages" / id;
  const std::string package = testing::contents(folder / "package.zip");
  const std::string record = testing::contents(folder / "entry.json");
  testing::PackagePlan other = p;
  other.manifest.set("title", "Подменённый");
  const std::string replaced = testing::build_package(other);
  std::string rehashed = record;
  const std::string old_hash = crypto::sha256_hex(package);
  rehashed.replace(rehashed.find(old_hash), old_hash.size(), crypto::sha256_hex(replaced));
  struct Case {
    const char* name;
    std::string package, record, problem;
  };
  std::string flipped_package = package, flipped_record = record;
  flipped_package[package.size() / 2] ^= 0x01;
  flipped_record[record.find("№ 17") + 4] ^= 0x01;
  const Case cases[] = {
      {"package byte", flipped_package, record, "контрольная сумма архивного комплекта не совпадает"},
      {"record byte", package, flipped_record,
       "поля карточки архивного комплекта \"" + id + "\" не совпадают с манифестом"},
      {"other package with its checksum", replaced, rehashed, "манифест архивного комплекта не совпадает с карточкой"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put_file(folder / "package.zip", c.package);
    testing::put_file(folder / "entry.json", c.record);
    const auto verified = run({"verify", "--root", root});
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_EQ(verified.out, id + ": " + c.problem + "\nпроверено комплектов: 1, с расхождениями: 1\n");
  }
}

}  // namespace
}  // namespace orvane::archive
