// Package inspection and ZIP writing against the public tools, on the same
// files in the same run.
//
// Inspection must inflate and hash every byte of a package, so its yardstick
// is `unzip -p FILE | openssl dgst -sha256` on the same 1 GiB package (a few
// large documents and many small ones); it must be at least as fast and keep
// its memory flat. The writer is compared with `zip -0` and `zip -6` on the
// same documents. Everything lives in a temporary folder under /tmp that is
// removed at the end.
//
//   archive_package_bench [SCALE]   (SCALE 1.0 = the 1 GiB package)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <tuple>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/archive/package.h"
#include "bench_program.h"
#include "package_fill.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "zip/writer.h"

namespace {

namespace fs = std::filesystem;
using orvane::Result;
using Seconds = std::chrono::duration<double>;

long status_kb(const char* key) { return orvane::bench::status_kb(::getpid(), key); }

struct Doc {
  std::string path;
  uint64_t size;
  std::string sha256;
};

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double run_shell(const std::string& command) {
  int rc = 0;
  const double t = timed([&] { rc = std::system(command.c_str()); });
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return t;
}

Result<void> write_zip(const fs::path& out, const fs::path& root, const std::vector<Doc>& docs,
                       const std::string* manifest, uint16_t method, int level) {
  return orvane::files::create_atomic(out, [&](orvane::files::FileWriter& fw) -> Result<void> {
    orvane::zip::Writer w(fw, uint64_t{8} << 30, level);
    if (manifest != nullptr) ORVANE_TRY(w.add("manifest.json", *manifest));
    std::string buf(1 << 20, '\0');
    for (const Doc& d : docs) {
      std::ifstream in(root / d.path, std::ios::binary);
      ORVANE_TRY(w.begin(d.path, method));
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        ORVANE_TRY(w.write(std::string_view(buf.data(), static_cast<size_t>(in.gcount()))));
      }
      ORVANE_TRY(w.end());
    }
    return w.finish();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  char pattern[] = "/tmp/orvane-package-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir(pattern);
  const fs::path root = dir / "docs";

  // Three scans of 280 MiB and 4,000 documents of 64 KiB: a package file of
  // nearly 1 GiB.
  std::vector<Doc> docs;
  const uint64_t large = static_cast<uint64_t>(280 * 1048576 * scale) / 8 * 8;
  const uint64_t small = 65536;
  for (int i = 0; i < 3; ++i) docs.push_back({"scans/scan" + std::to_string(i) + ".jpg", large, ""});
  for (int i = 0; i < static_cast<int>(4000 * scale); ++i)
    docs.push_back({"docs/" + std::to_string(i / 100) + "/doc" + std::to_string(i) + ".pdf", small, ""});
  uint64_t state = 88172645463325252ull, total = 0;
  std::string buf;
  const double gen = timed([&] {
    for (Doc& d : docs) {
      fs::create_directories((root / d.path).parent_path());
      std::ofstream out(root / d.path, std::ios::binary);
      orvane::crypto::Sha256 sha;
      for (uint64_t left = d.size; left > 0;) {
        buf.resize(static_cast<size_t>(std::min<uint64_t>(left, 8 << 20)));
        fill(buf, state, d.path.starts_with("scans/"));
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        sha.update(buf);
        left -= buf.size();
      }
      d.sha256 = sha.finish_hex();
      total += d.size;
    }
  });
  orvane::json::Value manifest;
  manifest.set("number", "BENCH-1");
  manifest.set("title", "Benchmark package");
  manifest.set("version", 1);
  orvane::json::Array files;
  for (const Doc& d : docs) {
    orvane::json::Value f;
    f.set("path", d.path);
    f.set("sha256", d.sha256);
    files.push_back(std::move(f));
  }
  manifest.set("files", std::move(files));
  const std::string manifest_text = orvane::json::write(manifest);
  const fs::path package = dir / "package.zip";
  const double pack = timed([&] {
    if (auto r = write_zip(package, root, docs, &manifest_text, orvane::zip::kDeflated, 1); !r)
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
  });
  std::printf("documents: %zu, %.1f MiB (written in %.1f s); package %.1f MiB (deflate level 1, %.1f s)\n",
              docs.size(), total / 1048576.0, gen, fs::file_size(package) / 1048576.0, pack);

  // Inspection and the pipeline, twice each, alternating; the best run of each.
  const long hwm_before = status_kb("VmHWM");
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 2; ++round) {
    ours = std::min(ours, timed([&] {
      const auto r = orvane::archive::inspectPackage(package);
      if (!r) std::fprintf(stderr, "inspection failed: %s\n", r.error().message().c_str());
    }));
    theirs = std::min(theirs, run_shell("unzip -p '" + package.string() + "' | openssl dgst -sha256 >/dev/null"));
  }
  const long hwm_after = status_kb("VmHWM");
  std::printf("inspectPackage:                 %6.2f s  %7.1f MiB/s\n", ours, total / 1048576.0 / ours);
  std::printf("unzip -p | openssl dgst -sha256: %6.2f s  %7.1f MiB/s\n", theirs, total / 1048576.0 / theirs);
  std::printf("peak resident memory: %.1f MiB before inspection, %.1f MiB after\n", hwm_before / 1024.0,
              hwm_after / 1024.0);

  // The writer on one scan and a quarter of the small documents.
  std::vector<Doc> subset(docs.begin(), docs.begin() + 1);
  subset.insert(subset.end(), docs.begin() + 3, docs.begin() + 3 + (docs.size() - 3) / 4);
  uint64_t subset_bytes = 0;
  std::string list;
  for (const Doc& d : subset) subset_bytes += d.size, list += " '" + d.path + "'";
  const fs::path list_file = dir / "list.txt";
  {
    std::ofstream l(list_file);
    for (const Doc& d : subset) l << d.path << "\n";
  }
  const double mib = subset_bytes / 1048576.0;
  std::printf("writer on %zu documents, %.1f MiB:\n", subset.size(), mib);
  for (const auto& [method, level, flag] : {std::tuple{orvane::zip::kStored, 0, "-0"},
                                            std::tuple{orvane::zip::kDeflated, 6, "-6"}}) {
    const fs::path mine = dir / (std::string("ours") + flag + ".zip");
    const fs::path zips = dir / (std::string("zip") + flag + ".zip");
    const double a = timed([&] {
      if (auto r = write_zip(mine, root, subset, nullptr, method, level); !r)
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
    });
    const double b = run_shell("cd '" + root.string() + "' && zip -q " + flag + " -X '" + zips.string() +
                               "' -@ < '" + list_file.string() + "'");
    std::printf("  zip::Writer %s: %6.2f s %7.1f MiB/s (%.1f MiB) | zip %s: %6.2f s %7.1f MiB/s (%.1f MiB)\n",
                flag, a, mib / a, fs::file_size(mine) / 1048576.0, flag, b, mib / b,
                fs::file_size(zips) / 1048576.0);
    fs::remove(mine);
    fs::remove(zips);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
