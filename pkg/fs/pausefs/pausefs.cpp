/*
 * Puts a pause gate in front of another file system. Every forwarded call except GetInodeHelper
 * passes waitGate before it reaches the wrapped object. OpenDir and ReadDir wrap what they return,
 * so directories and entries wait at the same gate as the PauseFS they came from. Each wrapper
 * shares ownership of that PauseFS, which keeps the gate alive for as long as a wrapper exists.
 */
#include "pkg/fs/pausefs/pausefs.h"

#include <utility>
#include <vector>

namespace quillon::pausefs {

void pauseGate::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_.store(true, std::memory_order_release);
}

void pauseGate::Open() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Opening an open gate leaves the generation alone: the callers held before were already
    // released by the Open that cleared closed_.
    if (!closed_.load(std::memory_order_relaxed)) return;
    closed_.store(false, std::memory_order_release);
    generation_++;
  }
  // Notifying after the lock is dropped spares the woken callers from blocking on mu_ at once; all
  // are woken because many threads may be held.
  opened_.notify_all();
}

void pauseGate::Wait() const {
  // Every call of the scan passes here; while running it costs one atomic load.
  if (!closed_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lk(mu_);
  // An Open may have run between the first load and the lock. Without this second look the caller
  // would record the new generation and sleep until some later Open.
  if (!closed_.load(std::memory_order_relaxed)) return;
  // Waiting for the next Open rather than for "not closed" lets callers released by a Resume go on even
  // when a Pause follows before they wake up.
  const uint64_t gen = generation_;
  // Counted under mu_, which is given up only inside the wait, so a caller that Waiting reports is
  // certain to be released by the next Open.
  waiting_++;
  // A caller that records generation 0 leaves once Open makes it 1, even if Close has set closed_
  // again by then. The predicate also absorbs spurious wakeups.
  opened_.wait(lk, [&] { return generation_ != gen; });
  waiting_--;
}

int pauseGate::Waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

namespace {

class pauseDir final : public fs::Dir {
 public:
  pauseDir(fs::DirPtr d, std::shared_ptr<const PauseFS> p) : dir(std::move(d)), pfs(std::move(p)) {}

  base::Error Close() override {
    pfs->waitGate();
    return dir->Close();
  }
  std::string Path() const override {
    pfs->waitGate();
    return dir->Path();
  }
  base::Result<fs::DirEntryList> ReadDir() override {
    pfs->waitGate();
    auto list = dir->ReadDir();
    if (!list.ok()) return list.error();
    // Each wrapper takes the slot of the entry it wraps, so the enumeration order is kept.
    for (auto& e : list->Entries()) e = pfs->wrapEntry(std::move(e));
    return list;
  }

 private:
  const fs::DirPtr dir;
  const std::shared_ptr<const PauseFS> pfs;
};

class pauseDirEnt final : public fs::DirEntry {
 public:
  pauseDirEnt(fs::DirEntryPtr e, std::shared_ptr<const PauseFS> p) : dentry(std::move(e)), pfs(std::move(p)) {}

  fs::EntryMode Mode() const override {
    pfs->waitGate();
    return dentry->Mode();
  }
  const std::string& Name() const override {
    pfs->waitGate();
    return dentry->Name();
  }
  base::Result<fs::DirPtr> OpenDir() const override {
    pfs->waitGate();
    auto d = dentry->OpenDir();
    if (!d.ok()) return d.error();
    return pfs->wrapDir(std::move(d).value());
  }
  std::string Path() const override {
    pfs->waitGate();
    return dentry->Path();
  }
  base::Result<fs::StatPtr> Stat() const override {
    pfs->waitGate();
    return dentry->Stat();
  }
  bool ListingShowsNoReparsePoint() const override {
    pfs->waitGate();
    return dentry->ListingShowsNoReparsePoint();
  }
  // The wrapped entry answers for the wrapped file system that listed it.
  base::Result<bool> CheckReparsePointAllowed(const fs::FileSystem&) const override {
    pfs->waitGate();
    // The argument is ignored on purpose: given the PauseFS itself, an entry that asks its file
    // system by path would come back to the gate and could be held a second time.
    return dentry->CheckReparsePointAllowed(pfs->wrapped());
  }
  tarselstat::NativeRecord Sys() const override {
    pfs->waitGate();
    return dentry->Sys();
  }

 private:
  const fs::DirEntryPtr dentry;
  const std::shared_ptr<const PauseFS> pfs;
};

}  // namespace

PauseFS::PauseFS(key, fs::FileSystemPtr wrapped) : fs(std::move(wrapped)), pauseWG(std::make_shared<pauseGate>()) {}

std::shared_ptr<PauseFS> CreatePauseFS(fs::FileSystemPtr wrapped) {
  return std::make_shared<PauseFS>(PauseFS::key{}, std::move(wrapped));
}

void PauseFS::Pause() {
  // Locks are taken in the order mutex, then the gate's mu_. Wait takes mu_ alone, so a held
  // caller cannot block Resume.
  std::lock_guard<std::mutex> lk(mutex);
  if (!pause) {
    pauseWG->Close();
    pause = true;
  }
}

void PauseFS::Resume() {
  std::lock_guard<std::mutex> lk(mutex);
  if (pause) {
    pauseWG->Open();
    pause = false;
  }
}

fs::DirPtr PauseFS::wrapDir(fs::DirPtr dir) const {
  // shared_from_this needs a PauseFS already owned by a shared pointer, which CreatePauseFS
  // ensures; otherwise it throws std::bad_weak_ptr.
  return std::make_shared<pauseDir>(std::move(dir), shared_from_this());
}

fs::DirEntryPtr PauseFS::wrapEntry(fs::DirEntryPtr entry) const {
  return std::make_shared<pauseDirEnt>(std::move(entry), shared_from_this());
}

base::Result<bool> PauseFS::CheckReparsePointAllowed(const std::string& path) const {
  waitGate();
  return fs->CheckReparsePointAllowed(path);
}

fs::InodeHelperPtr PauseFS::GetInodeHelper(bool useUSN, bool isReFS) const {
  return fs->GetInodeHelper(useUSN, isReFS);
}

bool PauseFS::IsExist(const base::Error& err) const {
  waitGate();
  return fs->IsExist(err);
}

base::Result<fs::EntryIdentity> PauseFS::Identity(const std::string& path) const {
  waitGate();
  return fs->Identity(path);
}

base::Result<fs::StatPtr> PauseFS::Lstat(const std::string& path) const {
  waitGate();
  return fs->Lstat(path);
}

uint32_t PauseFS::MDAttr(const tarselstat::Stat& st) const {
  waitGate();
  return fs->MDAttr(st);
}

base::Result<fs::DirPtr> PauseFS::OpenDir(const std::string& path) const {
  waitGate();
  auto d = fs->OpenDir(path);
  if (!d.ok()) return d.error();
  return wrapDir(std::move(d).value());
}

base::Error PauseFS::SetStat(const std::string& path, const tarselstat::Stat& st) const {
  waitGate();
  return fs->SetStat(path, st);
}

}  // namespace quillon::pausefs
