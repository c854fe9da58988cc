// What the two stand-in programs share: reading their command line, finding
// their store, the behaviours a test can ask for, and the result line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::fakes::signing {

// The environment variable naming the store folder.
inline constexpr const char* kStoreVariable = "ORVANE_FAKE_CSP_STORE";

struct CommandLine {
  std::vector<std::string> flags;       // "-sign", "-nonet", ...
  std::vector<std::string> positional;  // paths
  std::string thumbprint;               // after -thumbprint
  std::string tsa;                      // after -cadestsa
  std::string store;                    // after -store
  std::string subject;                  // after -subject (issuing only)

  bool has(const std::string& flag) const;
};

CommandLine parse_command_line(int argc, char** argv);

// The store folder; nothing when the variable is unset.
std::optional<std::filesystem::path> store_folder();

// Acts on the store's "behaviour" file: "hang" never returns, "flood" prints
// more than any reader keeps and exits with success. Returns the behaviour.
std::string apply_behaviour(const std::filesystem::path& store);

// Prints the result line and gives the exit code to end with.
int finish(uint32_t code);

}  // namespace orvane::fakes::signing
