// PauseFS: a FileSystem whose every operation, and every operation of the directories and entries it hands
// out, first waits while the scan is paused. Stat records, ACLs and inode helpers are not wrapped, so
// file-identifier queries are never held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/fs/fs.h"

namespace quillon::pausefs {

// The pause gate shared by a PauseFS and every wrapper it made. Thread-safe.
class pauseGate {
 public:
  void Close();
  // Releases every caller waiting now; a Close right after holds only callers that arrive later.
  void Open();
  void Wait() const;
  int Waiting() const;

 private:
  std::atomic<bool> closed_{false};  // written under mu_; read without it on the open fast path
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;  // guarded by mu_
  uint64_t generation_ = 0;                 // guarded by mu_: counts Opens
  mutable int waiting_ = 0;                 // guarded by mu_
};

class PauseFS final : public fs::FileSystem, public std::enable_shared_from_this<PauseFS> {
  struct key {};

 public:
  // Made only by CreatePauseFS: the wrappers it hands out share its ownership.
  PauseFS(key, fs::FileSystemPtr wrapped);

  // Closes the gate; a second Pause changes nothing. A call already in progress completes.
  void Pause();
  // Opens the gate; without a preceding Pause it changes nothing.
  void Resume();
  // Callers held at the gate right now (monitoring and tests).
  int Waiting() const { return pauseWG->Waiting(); }

  base::Result<bool> CheckReparsePointAllowed(const std::string& path) const override;
  // Never held: returns the wrapped file system's helper itself.
  fs::InodeHelperPtr GetInodeHelper(bool useUSN, bool isReFS) const override;
  bool IsExist(const base::Error& err) const override;
  base::Result<fs::EntryIdentity> Identity(const std::string& path) const override;
  base::Result<fs::StatPtr> Lstat(const std::string& path) const override;
  uint32_t MDAttr(const tarselstat::Stat& st) const override;
  // The wrapped directory inside a pauseDir; on error the error alone.
  base::Result<fs::DirPtr> OpenDir(const std::string& path) const override;
  base::Error SetStat(const std::string& path, const tarselstat::Stat& st) const override;

  void waitGate() const { pauseWG->Wait(); }
  // The file system the wrapped entries answer for (their reparse-point check).
  const fs::FileSystem& wrapped() const { return *fs; }
  fs::DirPtr wrapDir(fs::DirPtr dir) const;
  fs::DirEntryPtr wrapEntry(fs::DirEntryPtr entry) const;

 private:
  const fs::FileSystemPtr fs;
  const std::shared_ptr<pauseGate> pauseWG;
  std::mutex mutex;    // serialises Pause and Resume; never held while waiting at the gate
  bool pause = false;  // guarded by mutex

  friend std::shared_ptr<PauseFS> CreatePauseFS(fs::FileSystemPtr wrapped);
};

// A new PauseFS in the running state.
std::shared_ptr<PauseFS> CreatePauseFS(fs::FileSystemPtr wrapped);

}  // namespace quillon::pausefs
