// Running other programs: the signature tool, the scheduler, the browser, the
// update installer. A program is started from an argument list, never through
// a shell, so nothing in an argument is ever interpreted.
//
// run_process() waits for the program and collects what it prints. It leads a
// process group of its own, so that when the caller's Context ends the whole
// group goes, helpers it started included: SIGTERM first, SIGKILL after a
// short grace. Output past a cap is read and thrown away rather than left in
// the pipe, where it would block a talkative program forever.
//
// start_detached() starts a program that outlives the caller: in a session of
// its own, with no terminal, no pipes back and nobody waiting for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::platform {

enum class OutputStreams {
  separate,  // standard output to `out`, standard error to `err`
  combined,  // both to `out`, interleaved as the program wrote them
};

struct ProcessOptions {
  // The program and its arguments. A program name without "/" is looked up
  // in the caller's PATH; a relative path with "/" is taken from
  // `working_dir` when one is given.
  std::vector<std::string> argv{};
  // Empty: the caller's working folder.
  std::filesystem::path working_dir{};
  // "NAME=value" entries, the program's whole environment; nullopt passes
  // the caller's on.
  std::optional<std::vector<std::string>> environment{};
  OutputStreams streams = OutputStreams::separate;
  // Bytes kept of each captured stream (of the one with `combined`).
  size_t output_cap = 1 << 20;
  // How long the group has between SIGTERM and SIGKILL once the Context ends.
  std::chrono::milliseconds kill_grace{1000};
};

struct ProcessResult {
  // Exactly one is set: the exit status, or the signal that ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;
  // Output past the cap was read and dropped.
  bool out_truncated = false;
  bool err_truncated = false;

  bool succeeded() const { return exit_code == 0; }
};

// Starts the program with standard input from /dev/null and waits for it.
//
// When `ctx` ends first, the group is killed, the pipes are drained for at
// most 2 seconds, the program is reaped, and the result is ctx's error.
// When the program ends while something it started still holds its output
// open, that output is read for at most 2 seconds more. A program that
// cannot be started gives an error naming it (errc::not_found when it does
// not exist). A non-zero exit is no error here: the caller knows what the
// program's codes mean.
Result<ProcessResult> run_process(const Context& ctx, const ProcessOptions& options);

// Starts the program in a new session, detached from the caller: standard
// input and output go to /dev/null, it is no child of the caller (so nobody
// needs to reap it), and the end of the caller, its process group or its
// terminal does not end it. Returns its process ID once it runs the program;
// a program that cannot be started gives the same errors as run_process().
// `streams`, `output_cap` and `kill_grace` do not apply.
Result<pid_t> start_detached(const ProcessOptions& options);

}  // namespace orvane::platform
