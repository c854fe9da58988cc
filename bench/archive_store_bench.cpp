// The archive store on a realistic load: 1,000 small packages and one
// package of nearly 1 GiB imported, then the fixity check over all of them,
// against `openssl dgst -sha256` of the same package files in the same run.
//
// Import hashes each byte twice by design (the copy is hashed as it is
// written, then every document is inflated and checked against its
// manifest); the fixity check reads each package once, so hashing is its
// limit and openssl is its yardstick. Each phase runs in a child process of
// its own so that its peak memory is its own: memory must stay flat however
// large the package.
//
//   archive_store_bench [SCALE]   (SCALE 1.0 = the 1 GiB package)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/archive/store.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "zip/writer.h"
#include "package_fill.h"

namespace {

namespace fs = std::filesystem;
using orvane::Result;
using Seconds = std::chrono::duration<double>;

struct DocPlan {
  std::string path;
  uint64_t size;
  bool scan;
};

// Streams the documents into a package with their manifest last.
Result<void> write_package(const fs::path& out, const std::string& number, const std::vector<DocPlan>& docs,
                           uint64_t& state) {
  auto written = orvane::zip::create_zip(out, orvane::archive::kMaxPackageBytes, [&](orvane::zip::Writer& w)
                                                                                     -> Result<void> {
    orvane::json::Array files;
    std::string buf;
    for (const DocPlan& d : docs) {
      ORVANE_TRY(w.begin(d.path, orvane::zip::kDeflated));
      orvane::crypto::Sha256 sha;
      for (uint64_t left = d.size; left > 0;) {
        buf.resize(static_cast<size_t>(std::min<uint64_t>(left, 4 << 20)));
        fill(buf, state, d.scan);
        sha.update(buf);
        ORVANE_TRY(w.write(buf));
        left -= buf.size();
      }
      ORVANE_TRY(w.end());
      orvane::json::Value f;
      f.set("path", d.path);
      f.set("sha256", sha.finish_hex());
      if (d.scan) f.set("kind", "scan");
      files.push_back(std::move(f));
    }
    orvane::json::Value manifest;
    manifest.set("number", number);
    manifest.set("title", "Протокол испытаний " + number);
    manifest.set("version", 1);
    manifest.set("files", std::move(files));
    return w.add("manifest.json", orvane::json::write(manifest));
  }, 1);
  if (!written) return orvane::fail(std::move(written).error());
  return orvane::ok();
}

struct Phase {
  double seconds = 0;
  long peak_kb = 0;  // the child's peak resident memory
  bool ok = false;
};

// Runs `body` in a child process; its time and peak memory.
Phase in_child(const std::function<bool()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Phase p;
  p.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  p.peak_kb = usage.ru_maxrss;
  p.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return p;
}

double run_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

uint64_t packages_bytes(const fs::path& root) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "packages"))
    if (e.path().filename() == "package.zip") total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  char pattern[] = "/tmp/orvane-store-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir(pattern);
  const orvane::archive::Store store{.root = (dir / "archive").string(), .export_boundary = ""};
  uint64_t state = 88172645463325252ull;

  // 1,000 small packages: a protocol, a scan and an attachment each.
  const int small_count = static_cast<int>(1000 * std::min(scale, 1.0));
  fs::create_directories(dir / "incoming");
  uint64_t small_bytes = 0;
  for (int i = 0; i < small_count; ++i) {
    const fs::path p = dir / "incoming" / ("small-" + std::to_string(i) + ".zip");
    const std::vector<DocPlan> docs = {
        {"protocol.pdf", 40000, false}, {"scans/page1.jpg", 120000, true}, {"attachments/table.xlsx", 8000, false}};
    if (auto r = write_package(p, "S-" + std::to_string(i), docs, state); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    small_bytes += fs::file_size(p);
  }
  // The large one: three scans of 280 MiB and 4,000 documents of 64 KiB.
  std::vector<DocPlan> large_docs;
  for (int i = 0; i < 3; ++i)
    large_docs.push_back({"scans/scan" + std::to_string(i) + ".jpg",
                          static_cast<uint64_t>(280 * 1048576 * scale) / 8 * 8, true});
  for (int i = 0; i < static_cast<int>(4000 * scale); ++i)
    large_docs.push_back({"docs/" + std::to_string(i / 100) + "/doc" + std::to_string(i) + ".pdf", 65536, false});
  const fs::path large = dir / "incoming" / "large.zip";
  if (auto r = write_package(large, "L-1", large_docs, state); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("packages: %d small (%.1f MiB in all), one of %.1f MiB\n", small_count, small_bytes / 1048576.0,
              fs::file_size(large) / 1048576.0);

  const Phase small_import = in_child([&] {
    const orvane::Context ctx = orvane::Context::background();
    for (int i = 0; i < small_count; ++i) {
      auto r = orvane::archive::Import(ctx, store, dir / "incoming" / ("small-" + std::to_string(i) + ".zip"));
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return false;
      }
    }
    return true;
  });
  std::printf("import of %d small packages: %6.2f s (%.1f ms each), peak memory %.1f MiB%s\n", small_count,
              small_import.seconds, small_import.seconds * 1000 / small_count, small_import.peak_kb / 1024.0,
              small_import.ok ? "" : "  FAILED");

  const Phase large_import = in_child([&] {
    auto r = orvane::archive::Import(orvane::Context::background(), store, large);
    if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return static_cast<bool>(r);
  });
  const double large_mib = fs::file_size(large) / 1048576.0;
  std::printf("import of the large package:  %6.2f s (%.1f MiB/s), peak memory %.1f MiB%s\n", large_import.seconds,
              large_mib / large_import.seconds, large_import.peak_kb / 1024.0, large_import.ok ? "" : "  FAILED");
  fs::remove_all(dir / "incoming");

  // The fixity check and openssl over the same files, alternating, twice
  // each; the best of each. Both read from a warm page cache.
  const double stored_mib = packages_bytes(dir / "archive") / 1048576.0;
  double ours = 1e9, theirs = 1e9;
  long verify_peak = 0;
  for (int round = 0; round < 2; ++round) {
    const Phase v = in_child([&] {
      auto r = orvane::archive::verifyStore(orvane::Context::background(), store);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return r && r->problems.empty() && r->checked == static_cast<size_t>(small_count) + 1;
    });
    if (!v.ok) std::fprintf(stderr, "verify FAILED\n");
    ours = std::min(ours, v.seconds);
    verify_peak = std::max(verify_peak, v.peak_kb);
    theirs = std::min(theirs, run_shell("find '" + (dir / "archive" / "packages").string() +
                                        "' -name package.zip -print0 | xargs -0 openssl dgst -sha256 >/dev/null"));
  }
  std::printf("verify over %.1f MiB:          %6.2f s  %7.1f MiB/s, peak memory %.1f MiB\n", stored_mib, ours,
              stored_mib / ours, verify_peak / 1024.0);
  std::printf("openssl dgst -sha256, same files: %6.2f s  %7.1f MiB/s\n", theirs, stored_mib / theirs);
  std::printf("verify speed / openssl speed: %.2f\n", theirs / ours);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
