// Writing files that other processes or a later run read. A reader must only
// ever see a whole old file or a whole new one, even when the writer is killed
// or the machine loses power half way, so content goes to a temporary file in
// the same folder, is flushed to disk and then renamed over the target, and the
// folder itself is flushed so that the rename survives a crash. Files are
// created 0600 and folders 0700: everything here belongs to one user.
//
// Each helper comes in two forms: on a folder held open (dir.h), which is how
// the stores write, and on a path, which opens the real folder for the one
// call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/dir.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unique_fd.h"

namespace orvane::files {

// The code callers test for after a system call failed with `err`:
// errc::not_found for ENOENT, already_exists for EEXIST, else none.
const ErrorCode* errno_code(int err);

// A failed system call as a user-facing error: `format` ends with "%s", which
// receives the system's text for `err`; the code is errno_code(err), so that
// callers can react without reading the text.
template <class... A>
Error os_error(int err, FormatText<A..., std::string> format, const A&... args) {
  std::string reason = std::system_category().message(err);
  return Error(orvane::textf(format, args..., reason), errno_code(err));
}

// Set on the error of an exclusive create or a no-replace move that found the
// path taken, so callers can tell "someone was first" from a real failure.
extern const ErrorCode already_exists;

// Set on the error of a write or move that did take place (the target holds
// the new content) but whose folder could not be flushed afterwards, so a
// crash may still bring back what was there before. The failure is real and
// is reported; yet a caller that keeps the file's content in memory takes
// the new content, since that is what the next read finds.
extern const ErrorCode not_durable;

// Buffered sequential writer over a file or descriptor it does not own; hands
// the content of a file to its producer in pieces so that large files are
// never held in memory whole. Errors name `shown_as`, the path the user knows
// (the target, not a temporary name).
class FileWriter {
 public:
  FileWriter(File& file, std::filesystem::path shown_as);
  FileWriter(int fd, std::filesystem::path shown_as);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Result<void> write(std::string_view data);
  // Hands buffered bytes to the system. Whoever owns the descriptor calls it
  // before syncing or closing; write_atomic and create_exclusive do.
  Result<void> flush();
  // Bytes accepted so far, buffered ones included.
  uint64_t size() const { return size_; }

 private:
  Result<void> write_through(std::string_view data);

  std::unique_ptr<File> borrowed_;  // stands for the descriptor given
  File* file_;
  std::filesystem::path shown_as_;
  std::string buf_;
  uint64_t size_ = 0;
};

// Produces a file's content; its error ends the write and is returned as it is.
using WriteFn = std::function<Result<void>(FileWriter&)>;

// Replaces `name` in `dir` (or the file `target`) with `data` in one step:
// afterwards the file is wholly the new content, or (on failure) wholly what
// it was before. The temporary file is removed on every failure. The file
// ends with exactly `mode`. A failure marked not_durable came after the new
// content was in place.
Result<void> write_atomic(Dir& dir, std::string_view name, std::string_view data,
                          mode_t mode = 0600);
Result<void> write_atomic(Dir& dir, std::string_view name, const WriteFn& fill,
                          mode_t mode = 0600);
Result<void> write_atomic(const std::filesystem::path& target, std::string_view data,
                          mode_t mode = 0600);
Result<void> write_atomic(const std::filesystem::path& target, const WriteFn& fill,
                          mode_t mode = 0600);

// As write_atomic, but never replaces: when the file exists the call fails
// with already_exists and nothing changes. The file appears whole or not at
// all, which a plain exclusive create cannot promise to a concurrent reader.
Result<void> create_atomic(Dir& dir, std::string_view name, std::string_view data,
                           mode_t mode = 0600);
Result<void> create_atomic(Dir& dir, std::string_view name, const WriteFn& fill,
                           mode_t mode = 0600);
Result<void> create_atomic(const std::filesystem::path& target, std::string_view data,
                           mode_t mode = 0600);
Result<void> create_atomic(const std::filesystem::path& target, const WriteFn& fill,
                           mode_t mode = 0600);

// Creates `path`, failing with already_exists when it exists, writes `data`,
// and flushes file and folder (not_durable when only the folder's flush
// failed). A file this call created but could not fill is removed again, so a
// half-written file never stands under the final name.
Result<void> create_exclusive(const std::filesystem::path& path, std::string_view data,
                              mode_t mode = 0600);

// Creates `path` for writing, failing with already_exists when it exists. The
// caller writes, fsyncs and closes; the descriptor is close-on-exec.
Result<UniqueFd> open_exclusive(const std::filesystem::path& path, mode_t mode = 0600);

// Renames `from` to `to`, replacing what `to` was, and flushes the folders
// involved so the move survives a crash (not_durable when that flush fails).
Result<void> move_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` unless `to` exists (already_exists then, nothing
// moved); the check and the move are one step, so two racing movers cannot
// both win. Flushes the folders involved.
Result<void> move_no_replace(const std::filesystem::path& from,
                             const std::filesystem::path& to);

// Creates the folder and any missing parents, each 0700. An existing folder is
// left as it is.
Result<void> ensure_dir(const std::filesystem::path& path);

// Flushes a folder's entries (creations, renames, removals) to disk.
Result<void> sync_dir(const std::filesystem::path& path);

// The whole content of a file of at most `max_bytes`; a larger file is an
// error rather than a truncated read. A missing file fails with
// errc::not_found.
Result<std::string> read_file(Dir& dir, std::string_view name, size_t max_bytes);
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace orvane::files
