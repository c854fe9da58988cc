// Exporting and opening a journal archive when the exchange store is full:
// a real Desktop in a temporary profile records a journal whose exchanges
// fill the whole 32 MiB budget (sealed as they are stored), then the journal
// is exported through the save dialog and opened again through the open
// dialog, each several times.
//
//   journal_archive_bench [rounds]
//
// Rounds default to 5. Prints the store's size, the archive's size, the time
// of one export and one import (median and worst), and the process's peak
// resident memory during each (VmHWM, reset before each phase through
// /proc/self/clear_refs), against the resident memory before it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "fendix/desktop/desktop.h"
#include "platform/data_protection.h"
#include "platform/secret_store.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string_view(key).size() + 1);
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A redacted FGIS answer of about `size` bytes: JSON text, as most are.
std::string response_body(size_t size, int seed) {
  std::string body = R"({"items":[)";
  for (int i = 0; body.size() + 80 < size; ++i) {
    body += (i ? "," : "") + std::string(R"({"id":")") +
            hex_encode(crypto::random_bytes(8)) + R"(","name":"Поверка средства измерений №)" +
            std::to_string(seed * 1000 + i) + R"("})";
  }
  return body + "]}";
}

fendix::Event item(int n) {
  fendix::Event e;
  e.server = "https://lab.example";
  e.lab = "ООО «Испытательная лаборатория»";
  e.command = "sendProt";
  e.operation_id = "batch";
  e.protocol_id = 100000 + n;
  e.text = "Протокол отправлен во ФГИС";
  e.level = fendix::EventLevel::success;
  for (int i = 0; i < 16; ++i) {
    json::Value x = json::Object{};
    x.set("method", "POST");
    x.set("path", "/api/v1/rpi/common/protocols");
    x.set("status", 200);
    x.set("requestBody", response_body(2000, n * 16 + i));
    x.set("responseBody", response_body(9000, n * 16 + i));
    e.exchanges.push_back(std::move(x));
  }
  return e;
}

struct Times {
  std::vector<double> ms;
  long before_kb = 0, peak_kb = 0;
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-7s median %.0f ms, worst %.0f ms; resident before %.1f MB, peak %.1f MB\n",
                what, ms[ms.size() / 2], ms.back(), before_kb / 1024.0, peak_kb / 1024.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  char tmpl[] = "/tmp/journal-archive-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path archive = dir / "journal.orvj";
  int status = 0;
  {
    fendix::DesktopOptions options;
    options.bridge_address = "127.0.0.1:0";
    options.secrets = std::make_shared<platform::FileSecretStore>(
        dir / "credentials",
        platform::DataProtector(platform::ProtectionScope::user, dir / "user.key"), "bench");
    auto created = fendix::Desktop::create((dir / "profile").string(), "3.0.5", options);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      return 1;
    }
    std::shared_ptr<fendix::Desktop> desktop = *created;
    desktop->set_journal_dialogs({
        .save = [&](const std::string&) -> Result<std::string> { return archive.string(); },
        .open = [&]() -> Result<std::string> { return archive.string(); },
    });
    ui::ServiceObject service = desktop->service();
    auto call = [&](std::string_view name) -> Result<json::Value> {
      for (const auto& [method, fn] : service.methods) {
        if (method == name) return fn(Context::background(), json::Value(json::Array{}));
      }
      return fail("no method");
    };

    // More than the budget is recorded; pruning leaves it full.
    for (int n = 0; n < 220; ++n) desktop->record_bridge_event(item(n));
    uint64_t stored = 0;
    for (const auto& f : fs::directory_iterator(dir / "profile" / "exchanges")) stored += f.file_size();
    std::printf("exchange store %.1f MiB in %zu files\n", stored / 1048576.0,
                static_cast<size_t>(std::distance(fs::directory_iterator(dir / "profile" / "exchanges"),
                                                  fs::directory_iterator())));

    Times exports, imports;
    for (int r = 0; r < rounds && status == 0; ++r) {
      fs::remove(archive);
      if (r == 0) exports.before_kb = status_kb("VmRSS");
      reset_peak();
      auto start = Clock::now();
      auto exported = call("ExportJournal");
      exports.ms.push_back(ms_since(start));
      exports.peak_kb = std::max(exports.peak_kb, status_kb("VmHWM"));
      if (!exported) {
        std::fprintf(stderr, "export: %s\n", exported.error().message().c_str());
        status = 1;
        break;
      }

      if (r == 0) imports.before_kb = status_kb("VmRSS");
      reset_peak();
      start = Clock::now();
      auto imported = call("ImportJournal");
      imports.ms.push_back(ms_since(start));
      imports.peak_kb = std::max(imports.peak_kb, status_kb("VmHWM"));
      if (!imported) {
        std::fprintf(stderr, "import: %s\n", imported.error().message().c_str());
        status = 1;
        break;
      }
      (void)call("CloseArchive");
    }
    if (status == 0) {
      std::printf("archive %.1f MiB\n", fs::file_size(archive) / 1048576.0);
      exports.print("export");
      imports.print("import");
    }
    desktop->close();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
