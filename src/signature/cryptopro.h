// The signature provider over CryptoPro CSP's command-line tools: `cryptcp`
// signs and verifies, `certmgr` lists certificates. Each call starts the tool
// as a child process and reads the result code it prints as its last
// "[ErrorCode: 0x........]" line; the code, not the exit status alone, says
// what happened.
//
// Finding and running the tool are two replaceable functions, so that tests
// run a stand-in with the same command lines and outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "signature/provider.h"

namespace orvane::signature {

// Output of the tool kept in memory; more is read and dropped.
inline constexpr size_t kToolOutputCap = 262144;

inline constexpr std::string_view kUnavailableMessage =
    "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.";

struct CommandResult {
  uint32_t code = 0;           // the code the tool reported
  bool reported_code = false;  // a code line was found
  int exit_code = -1;          // -1 when unknown
  std::string output;          // standard output and error together

  bool succeeded() const { return reported_code && code == 0 && exit_code == 0; }
};

// The tool's path, or empty when it is not installed.
using ToolFinder = std::function<std::filesystem::path()>;
using ToolRunner = std::function<Result<CommandResult>(
    const Context& ctx, const std::filesystem::path& program, const std::vector<std::string>& args)>;

// The folders the tool is installed in on Linux, searched in order on every
// call, so that installing it while the program runs takes effect at once.
std::filesystem::path find_cryptcp();

// Runs `program` from its own folder with both output streams captured
// together, tied to `ctx`. `environment` replaces the whole environment of
// the child when given. Errors: ctx's own once it ended; "КриптоПро вернул
// слишком длинный ответ" past kToolOutputCap; "запуск утилиты КриптоПро: %w"
// when it did not start or did not exit by itself. A non-zero exit is a
// result, not an error.
Result<CommandResult> run_tool(const Context& ctx, const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::optional<std::vector<std::string>> environment = std::nullopt);

// The code of the last "[ErrorCode: 0x........]" line of the output.
std::optional<uint32_t> reported_code(std::string_view output);

// The code classes that decide a verification's verdict.
bool is_invalid_signature_code(uint32_t code);
bool is_chain_of_trust_code(uint32_t code);

// `base` with an explanation for well-known codes and the code itself (or
// the exit code when the tool reported none). The tool's output is never
// shown: it may hold anything.
std::string failure(std::string_view base, bool allow_network, const CommandResult& result);

std::unique_ptr<Provider> make_cryptopro_provider();
std::unique_ptr<Provider> make_cryptopro_provider(ToolFinder finder, ToolRunner runner);

}  // namespace orvane::signature
