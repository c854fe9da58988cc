/*
 * Gives the command-line tools their common frame: argument parsing, the store folder from the
 * environment, test behaviours and the result line. A tool finds the store, applies the behaviour,
 * parses its arguments and ends through finish().
 */
#include "fakes/signing_tool/tool_main.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvane::fakes::signing {

bool CommandLine::has(const std::string& flag) const {
  return std::ranges::find(flags, flag) != flags.end();
}

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      // Advancing i consumes the value, so it is not read again as a flag or path. An option at
      // the very end leaves its field unchanged.
      if (i + 1 < argc) into = argv[++i];
    };
    if (arg == "-thumbprint") {
      value(cl.thumbprint);
    } else if (arg == "-cadestsa") {
      value(cl.tsa);
    } else if (arg == "-store") {
      value(cl.store);
    } else if (arg == "-subject") {
      value(cl.subject);
    } else if (!arg.empty() && arg[0] == '-') {
      cl.flags.push_back(arg);
    } else {
      cl.positional.push_back(arg);
    }
  }
  return cl;
}

std::optional<std::filesystem::path> store_folder() {
  const char* dir = std::getenv(kStoreVariable);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

std::string apply_behaviour(const std::filesystem::path& store) {
  // A missing file leaves the word empty, which means normal behaviour; only the first word is
  // read.
  std::ifstream in(store / "behaviour");
  std::string behaviour;
  in >> behaviour;
  if (behaviour == "hang") {
    std::puts("waiting for the card reader");
    // Flushed because the endless wait below would leave the line in the buffer.
    std::fflush(stdout);
    for (;;) pause();
  }
  if (behaviour == "flood") {
    const std::string line(127, 'x');
    // 4096 lines of 128 bytes with the line break make 524288 bytes.
    for (int i = 0; i < 4096; ++i) std::printf("%s\n", line.c_str());
    std::printf("[ErrorCode: 0x00000000]\n");
    std::fflush(stdout);
    std::exit(0);
  }
  return behaviour;
}

int finish(uint32_t code) {
  std::printf("[ErrorCode: 0x%08X]\n", code);
  std::fflush(stdout);
  // The full code appears only in the text, since an exit status cannot carry 32 bits.
  return code == 0 ? 0 : 1;
}

}  // namespace orvane::fakes::signing
