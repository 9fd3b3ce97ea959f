// The one owner that closes an open folder on every way out of a scope.
#pragma once

#include <utility>

#include "pkg/fs/fs.h"

namespace quillon::fs {

// Closes the folder it holds when it goes, unless Release handed the folder on first. A failing close is
// ignored on purpose: the handle is released either way, and a failing close of a folder we only read from
// changes no result. Move-only; not thread-safe (one owner at a time). A null folder is fine.
class DirCloser {
 public:
  explicit DirCloser(DirPtr dir) : dir_(std::move(dir)) {}
  ~DirCloser() { Close(); }
  DirCloser(DirCloser&& o) noexcept : dir_(std::move(o.dir_)) {}
  DirCloser& operator=(DirCloser&& o) noexcept {
    if (this != &o) {
      Close();
      dir_ = std::move(o.dir_);
    }
    return *this;
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

  // The folder held; only valid while there is one.
  Dir& operator*() const { return *dir_; }
  Dir* operator->() const { return dir_.get(); }

  // Closes the folder now (see the class comment on errors); afterwards nothing is held.
  void Close() {
    if (DirPtr d = std::exchange(dir_, nullptr)) d->Close().IgnoreError();
  }
  // Hands the folder on unclosed; afterwards nothing is held.
  DirPtr Release() { return std::exchange(dir_, nullptr); }

 private:
  DirPtr dir_;
};

}  // namespace quillon::fs
