// orvane-archivectl run as an administrator runs it.
#include <gtest/gtest.h>

#include <fstream>

#include "archive/package.h"
#include "base/context.h"
#include "platform/process.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace orvane::archive {
namespace {

// Starts the built tool as a child process, with its path put before the given arguments and a
// 60-second limit on the context. If the run itself fails, the test is marked failed and a default
// result is returned, so callers can still read its fields.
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
  // The expected hash and digest come from the library reading the same file, so the tool must
  // agree with it and no constants need upkeep.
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

  // The manifest stays as it was, so the added entry is one it does not list. The refusal must
  // leave standard output empty.
  p.zip.entries.push_back({.name = "stray.txt", .data = "x"});
  std::ofstream(dir / "bad.zip", std::ios::binary) << testing::build_package(p);
  const auto bad = run({"inspect", (dir / "bad.zip").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "в ZIP есть лишняя запись \"stray.txt\"\n");

  // A missing path exits with 2, apart from the 1 of a refused package.
  EXPECT_EQ(run({"inspect"}).exit_code, 2);
}

}  // namespace
}  // namespace orvane::archive
