// The settings and the journal are files in the user's profile that anything
// running as the user may have written, half written or corrupted. What must
// hold: reading never fails other than with an error, and what was read is
// written and read back as the same record.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fendix/desktop/internal/desktop_journal.h"
#include "fendix/desktop/internal/desktop_settings.h"
#include "scratch.h"

namespace fendix = orvane::fendix;
namespace fs = std::filesystem;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void put(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  require(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path in = orvane::fuzz::scratch_folder() / "in";
  const fs::path out = orvane::fuzz::scratch_folder() / "out";
  fs::create_directories(in);
  fs::create_directories(out);

  put(in / fendix::kSettingsFileName, data, size);
  if (auto settings = fendix::read_settings_file(in)) {
    require(fendix::write_settings_file(out, *settings).has_value());
    auto again = fendix::read_settings_file(out);
    require(again.has_value() && *again == *settings);
  }

  put(in / fendix::kJournalFileName, data, size);
  if (auto journal = fendix::read_journal_file(in / fendix::kJournalFileName)) {
    require(fendix::write_journal_file(out / fendix::kJournalFileName, *journal).has_value());
    auto again = fendix::read_journal_file(out / fendix::kJournalFileName);
    require(again.has_value() && *again == *journal);
  }
  return 0;
}
