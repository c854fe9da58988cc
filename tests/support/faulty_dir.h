// A folder that fails on purpose, to show what a store leaves behind when the
// disk lets it down at any step of a write. It passes every operation to a
// real folder, counts the writes, flushes and renames, and makes the chosen
// one fail without doing anything, or lets the disk run full after a number
// of bytes: the write that goes past writes what still fits and then fails
// with ENOSPC, as every later write does.
//
// A test usually runs a change once to learn its steps (steps()), and then
// once for each step with that step failing. Listing, linking and removing a
// folder tree are counted apart and fail only when named (fail_at): a failed
// link is made good by a copy, a failed clean-up leaves a "."-name behind,
// and a listing only reads, so none of them belongs to what every step of a
// change failing in turn must show.
//
// filesystem() hands a store every folder it opens, and the folders opened
// under those, as FaultyDirs that count and fail together.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// What a FaultyDir counts: first the steps of a whole-file write, in the
// order it makes them, then those failed only on request.
enum class Step { write, file_sync, rename, folder_sync, list, link, remove_tree };

inline bool in_trace(Step s) { return s <= Step::folder_sync; }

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
    case Step::list:
      return "listing";
    case Step::link:
      return "link";
    case Step::remove_tree:
      return "folder removal";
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

  // Every folder a store opens through this, each a FaultyDir counting and
  // failing together with this one.
  std::shared_ptr<const files::Filesystem> filesystem() const {
    return std::make_shared<Filesystem>(state_);
  }

  // Makes the n-th step of `kind` (counted from 1 since the last reset) fail
  // with `err`.
  void fail_at(Step kind, int n, int err = EIO) {
    std::lock_guard lock(state_->mu);
    state_->faults.push_back({kind, n, err, false});
  }
  // Makes the n-th step of any kind in steps() fail with `err`.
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
    state_->counts = {};
    state_->written = 0;
  }
  // The steps of writes made since the last reset, in order (without those
  // failed only on request).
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
  Result<std::shared_ptr<files::Dir>> open_dir(std::string_view name) override {
    auto real = ORVANE_TRY(real_->open_dir(name));
    return std::shared_ptr<files::Dir>(new FaultyDir(std::move(real), state_));
  }
  Result<void> make_dir(std::string_view name, mode_t mode) override { return real_->make_dir(name, mode); }
  Result<void> link(std::string_view from, std::string_view to) override {
    ORVANE_TRY(state_->take(Step::link));
    return real_->link(from, to);
  }
  Result<void> rename(std::string_view from, std::string_view to) override {
    ORVANE_TRY(state_->take(Step::rename));
    return real_->rename(from, to);
  }
  Result<void> rename_no_replace(std::string_view from, std::string_view to) override {
    ORVANE_TRY(state_->take(Step::rename));
    return real_->rename_no_replace(from, to);
  }
  Result<void> remove(std::string_view name) override { return real_->remove(name); }
  Result<void> remove_tree(std::string_view name) override {
    ORVANE_TRY(state_->take(Step::remove_tree));
    return real_->remove_tree(name);
  }
  Result<std::vector<std::string>> list() override {
    ORVANE_TRY(state_->take(Step::list));
    return real_->list();
  }
  Result<files::FileStatus> stat(std::string_view name) override { return real_->stat(name); }
  Result<files::FileStatus> lstat(std::string_view name) override { return real_->lstat(name); }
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
    std::array<int, static_cast<size_t>(Step::remove_tree) + 1> counts{};
    uint64_t written = 0;

    // Counts a step, failing it when a fault names it.
    Result<void> take(Step kind) {
      std::lock_guard lock(mu);
      if (in_trace(kind)) trace.push_back(kind);
      const int of_kind = ++counts[static_cast<size_t>(kind)];
      const int overall = static_cast<int>(trace.size());
      for (Fault& f : faults) {
        const bool named = f.kind ? *f.kind == kind && f.n == of_kind : in_trace(kind) && f.n == overall;
        if (f.fired || !named) continue;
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

  // The folders a store opens by path, each over its real one.
  class Filesystem final : public files::Filesystem {
   public:
    explicit Filesystem(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Result<std::shared_ptr<files::Dir>> open_dir(const std::filesystem::path& path) const override {
      auto real = ORVANE_TRY(files::real_filesystem()->open_dir(path));
      return std::shared_ptr<files::Dir>(new FaultyDir(std::move(real), state_));
    }
    Result<UniqueFd> open_read(const std::filesystem::path& path) const override {
      return files::real_filesystem()->open_read(path);
    }

   private:
    std::shared_ptr<State> state_;
  };

  FaultyDir(std::shared_ptr<files::Dir> real, std::shared_ptr<State> state)
      : real_(std::move(real)), state_(std::move(state)) {}

  std::shared_ptr<files::Dir> real_;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testing
