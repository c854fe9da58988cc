// A private folder for the targets that read real files, made once per run
// and removed when the run ends so that replays leave nothing in /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvane::fuzz {

inline const std::filesystem::path& scratch_folder() {
  // A plain array, not a path object: it must outlive the exit handler that
  // removes the folder, and objects with destructors may be gone by then.
  static char dir[64] = {};
  if (dir[0] == 0) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
    if (pattern.size() >= sizeof dir || mkdtemp(pattern.data()) == nullptr) std::abort();
    pattern.copy(dir, pattern.size());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  static const std::filesystem::path path(dir);
  return path;
}

}  // namespace orvane::fuzz
