// A folder that fails on purpose, to show what a store leaves behind when the
// disk lets it down at any step of a write. It passes every operation to a
// real folder, counts the writes, flushes and renames, and makes the chosen
// one fail without doing anything, or lets the disk run full after a number
// of bytes: the write that goes past writes what still fits and then fails
// with ENOSPC, as every later write does.
//
// A test usually runs a change once to learn its steps (steps()), and then
// once for each step with that step failing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir.h"
#include "base/files.h"

namespace orvane::testing {

// What a FaultyDir counts, named in the order a whole-file write makes them.
enum class Step { write, file_sync, rename, folder_sync };

inline const char* step_name(Step s) {
  switch (s) {
    case Step::write:
      return "write";
    case Step::file_sync:
      return "file fsync";
    case Step::rename:
      return "rename";
    case Step::folder_sync:
      return "folder fsync";
  }
  return "?";
}

class FaultyDir final : public files::Dir {
 public:
  explicit FaultyDir(std::shared_ptr<files::Dir> real)
      : real_(std::move(real)), state_(std::make_shared<State>()) {}
  // Another real folder whose steps count and fail together with `sibling`'s,
  // for a store that works in several folders.
  FaultyDir(std::shared_ptr<files::Dir> real, const FaultyDir& sibling)
      : real_(std::move(real)), state_(sibling.state_) {}

  // The real folder at `path` (which must exist), failing nothing until told.
  static std::shared_ptr<FaultyDir> over(const std::filesystem::path& path) {
    auto real = files::open_dir(path);
    if (!real) {
      ADD_FAILURE() << real.error().message();
      return nullptr;
    }
    return std::make_shared<FaultyDir>(std::move(*real));
  }

  // Makes the n-th step of `kind` (counted from 1 since the last reset) fail
  // with `err`.
  void fail_at(Step kind, int n, int err = EIO) {
    std::lock_guard lock(state_->mu);
    state_->faults.push_back({kind, n, err, false});
  }
  // Makes the n-th step of any kind fail with `err`.
  void fail_step(int n, int err = EIO) {
    std::lock_guard lock(state_->mu);
    state_->faults.push_back({std::nullopt, n, err, false});
  }
  // The disk takes `bytes` more bytes.
  void fill_after(uint64_t bytes) {
    std::lock_guard lock(state_->mu);
    state_->room = bytes;
  }
  // Forgets faults, room and counts.
  void reset() {
    std::lock_guard lock(state_->mu);
    state_->faults.clear();
    state_->room.reset();
    state_->trace.clear();
    state_->written = 0;
  }
  // The steps made since the last reset, in order.
  std::vector<Step> steps() const {
    std::lock_guard lock(state_->mu);
    return state_->trace;
  }
  // Bytes the real folder's files were given since the last reset.
  uint64_t written() const {
    std::lock_guard lock(state_->mu);
    return state_->written;
  }

  const std::filesystem::path& path() const override { return real_->path(); }

  Result<std::unique_ptr<files::File>> create(std::string_view name, mode_t mode) override {
    auto file = ORVANE_TRY(real_->create(name, mode));
    return std::unique_ptr<files::File>(new FaultyFile(std::move(file), state_));
  }
  Result<UniqueFd> open_read(std::string_view name) override { return real_->open_read(name); }
  Result<void> rename(std::string_view from, std::string_view to) override {
    ORVANE_TRY(state_->take(Step::rename));
    return real_->rename(from, to);
  }
  Result<void> rename_no_replace(std::string_view from, std::string_view to) override {
    ORVANE_TRY(state_->take(Step::rename));
    return real_->rename_no_replace(from, to);
  }
  Result<void> remove(std::string_view name) override { return real_->remove(name); }
  Result<std::vector<std::string>> list() override { return real_->list(); }
  Result<void> sync() override {
    ORVANE_TRY(state_->take(Step::folder_sync));
    return real_->sync();
  }
  Result<files::Lock> try_lock(std::string_view name) override { return real_->try_lock(name); }
  Result<files::Lock> lock(const Context& ctx, std::string_view name) override {
    return real_->lock(ctx, name);
  }

 private:
  struct Fault {
    std::optional<Step> kind;  // none: the n-th step of any kind
    int n;
    int err;
    bool fired;
  };

  struct State {
    mutable std::mutex mu;
    std::vector<Fault> faults;
    std::optional<uint64_t> room;
    std::vector<Step> trace;
    uint64_t written = 0;

    // Counts a step, failing it when a fault names it.
    Result<void> take(Step kind) {
      std::lock_guard lock(mu);
      trace.push_back(kind);
      int of_kind = 0;
      for (Step s : trace) of_kind += s == kind;
      const int overall = static_cast<int>(trace.size());
      for (Fault& f : faults) {
        if (f.fired || f.n != (f.kind ? of_kind : overall) || (f.kind && *f.kind != kind)) continue;
        f.fired = true;
        return orvane::fail(files::os_error(f.err, "%s"));
      }
      return ok();
    }
    // How much of a write of `n` bytes fits on the disk.
    size_t reserve(size_t n) {
      std::lock_guard lock(mu);
      size_t fits = n;
      if (room) {
        fits = static_cast<size_t>(std::min<uint64_t>(n, *room));
        *room -= fits;
      }
      written += fits;
      return fits;
    }
  };

  class FaultyFile final : public files::File {
   public:
    FaultyFile(std::unique_ptr<files::File> real, std::shared_ptr<State> state)
        : real_(std::move(real)), state_(std::move(state)) {}

    Result<void> write(std::string_view data) override {
      ORVANE_TRY(state_->take(Step::write));
      const size_t fits = state_->reserve(data.size());
      if (fits > 0) ORVANE_TRY(real_->write(data.substr(0, fits)));
      if (fits < data.size()) return orvane::fail(files::os_error(ENOSPC, "%s"));
      return ok();
    }
    Result<void> sync() override {
      ORVANE_TRY(state_->take(Step::file_sync));
      return real_->sync();
    }
    Result<void> close() override { return real_->close(); }
    UniqueFd release() override { return real_->release(); }

   private:
    std::unique_ptr<files::File> real_;
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<files::Dir> real_;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testing
