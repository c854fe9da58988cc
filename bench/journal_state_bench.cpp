// The cost of the page's once-a-second GetState with a long journal: a batch
// keeps every item's entry while it is visible, so journals of tens of
// thousands of entries are expected. Builds a journal file of that size in a
// temporary profile, opens a real Desktop on it and times GetState together
// with writing its answer as JSON, as the page binding does: once as a page
// that has no journal yet, once as a page that names the journal it shows.
//
//   journal_state_bench [entries] [calls]
//
// Entries default to 50,000, calls to 20. Prints the time of opening the
// journal and of one poll (median and worst) with the size of its answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "fendix/desktop/desktop.h"
#include "fendix/desktop/internal/desktop_journal.h"
#include "platform/data_protection.h"
#include "platform/secret_store.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Items of batches of 5,000, each with the technical data a sent protocol
// leaves behind; one in ten names staff, as FGIS refusals often do.
std::vector<fendix::DesktopEntry> journal(int entries) {
  std::vector<fendix::DesktopEntry> out;
  out.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    fendix::DesktopEntry e;
    const int batch = i / 5000;
    e.batch_id = "batch-" + std::to_string(batch);
    e.id = e.batch_id + ":" + std::to_string(100000 + i);
    e.command = "sendProt";
    e.server = "https://lab.example";
    e.lab = "ООО «Испытательная лаборатория»";
    e.text = i % 10 == 0 ? "Сотрудник Иванов Иван Иванович (СНИЛС 123-456-789 00) не найден во ФГИС"
                         : "Протокол отправлен во ФГИС";
    e.level = i % 10 == 0 ? "error" : "success";
    e.updated_at = "2026-12-15T10:00:00+03:00";
    e.protocol_id = 100000 + i;
    e.protocol_number = "П-" + std::to_string(i);
    e.external_id = 5000000 + i;
    e.fgis_requested = true;
    json::Value technical;
    technical.set("method", "POST");
    technical.set("url", "https://fsa.gov.ru/api/v1/ral/common/protocols");
    technical.set("status", 200);
    technical.set("durationMs", 412);
    technical.set("requestId", "c0ffee-" + std::to_string(i));
    e.technical = std::move(technical);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;

  char tmpl[] = "/tmp/journal-state-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path root = dir / "profile";
  if (!files::ensure_dir(root)) return 1;
  if (auto w = fendix::write_journal_file(root / fendix::kJournalFileName, journal(entries)); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  const auto file_size = std::filesystem::file_size(root / fendix::kJournalFileName);

  fendix::DesktopOptions options;
  options.bridge_address = "127.0.0.1:0";
  options.secrets = std::make_shared<platform::FileSecretStore>(
      dir / "store" / "credentials",
      platform::DataProtector(platform::ProtectionScope::user, dir / "store" / "user.key"),
      "bench:");
  auto start = Clock::now();
  auto desktop = fendix::Desktop::create(root.string(), "3.0.5", std::move(options));
  const double open_ms = ms_since(start);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().message().c_str());
    return 1;
  }
  const ui::ServiceObject service = (*desktop)->service();
  ui::BoundMethod get_state;
  for (const auto& [name, fn] : service.methods) {
    if (name == "GetState") get_state = fn;
  }

  // A poll as the page makes it: the journal version it shows, if any,
  // goes along, and the answer is written out whole.
  size_t answer_bytes = 0;
  size_t shown = 0;
  std::string version;
  const auto poll = [&](bool pass_version) -> double {
    json::Array args;
    if (pass_version) args.push_back(json::Value(version));
    const auto started = Clock::now();
    auto state = get_state(Context::background(), json::Value(std::move(args)));
    if (!state) std::exit(1);
    const std::string text = json::write(*state, json::plain_style);
    const double took = ms_since(started);
    answer_bytes = text.size();
    if (const json::Value* j = state->find("journal")) shown = j->size();
    version = state->get("journalVersion").as_string();
    return took;
  };
  const auto report = [&](const char* what, bool pass_version) {
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) times.push_back(poll(pass_version));
    std::sort(times.begin(), times.end());
    std::printf("%-13s median %.1f ms, worst %.1f ms over %d calls, answer %.2f MB\n", what,
                times[times.size() / 2], times.back(), calls, answer_bytes / 1048576.0);
  };

  std::printf("journal       %d entries, %.1f MB on disk\n", entries, file_size / 1048576.0);
  std::printf("open          %.0f ms\n", open_ms);
  report("whole", false);
  const size_t whole = shown;
  report("unchanged", true);

  (*desktop)->close();
  desktop->reset();
  std::filesystem::remove_all(dir);
  return whole == static_cast<size_t>(entries) ? 0 : 2;
}
