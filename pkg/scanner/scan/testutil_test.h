// Test helpers of the walker: a fault-injecting file system over the real one, queue draining, and a
// stand-in for the uploader's commits so a second walk sees what the first one reported.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/tempdir.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/scan/walker_internal.h"
#include "pkg/scanner/scanopen/scanopen.h"

namespace quillon::scan::testing {

// Operations the hook sees, with the disk path they act on.
enum class Op { Reparse, Lstat, OpenDir, ReadDir, Stat, Identity };

// Wraps the real file system. The hook runs before each operation; a failing error it returns is the
// operation's result. nullAcl names paths whose stat comes back without a security descriptor.
class faultFS final : public fs::FileSystem, public std::enable_shared_from_this<faultFS> {
 public:
  using Hook = std::function<base::Error(Op, const std::string&)>;
  explicit faultFS(fs::FileSystemPtr real) : real(std::move(real)) {}

  // Takes the same lock as fire, so a test may swap the hook while walker threads are running. A
  // call already in progress finishes with the copy it took.
  void setHook(Hook h) {
    std::lock_guard<std::mutex> lk(mu);
    hook = std::move(h);
  }
  // Stored without the lock, unlike the hook, so set it before other threads start using the file
  // system.
  void setInodeHelper(fs::InodeHelperPtr h) { inoHelper = std::move(h); }
  const fs::FileSystem& realFS() const { return *real; }
  // The gate in front of each faultable operation: an ok result lets the real call go ahead, and a
  // failing one is returned in its place. With no hook set it yields an ok error.
  base::Error fire(Op op, const std::string& path) const {
    Hook h;
    {
      // The hook is copied under the lock and run after it is released. It may therefore block, or
      // call setHook itself, without deadlocking on mu, which is not recursive.
      std::lock_guard<std::mutex> lk(mu);
      h = hook;
    }
    return h ? h(op, path) : base::Error();
  }
  fs::DirPtr wrap(fs::DirPtr d) const;
  fs::StatPtr wrapStat(fs::StatPtr st, const std::string& path) const;

  base::Result<bool> CheckReparsePointAllowed(const std::string& path) const override {
    if (auto e = fire(Op::Reparse, path); !e.ok()) return e;
    return real->CheckReparsePointAllowed(path);
  }
  // A helper given through setInodeHelper wins whatever the two flags say; without one the real
  // file system chooses by them.
  fs::InodeHelperPtr GetInodeHelper(bool useUSN, bool isReFS) const override {
    return inoHelper ? inoHelper : real->GetInodeHelper(useUSN, isReFS);
  }
  // Injected errors are classified by the real file system too. The kind of error a hook returns
  // thus decides whether fullScanDir keeps the entry's state-map record or leaves it to be swept
  // as deleted.
  bool IsExist(const base::Error& err) const override { return real->IsExist(err); }
  base::Result<fs::EntryIdentity> Identity(const std::string& path) const override {
    if (auto e = fire(Op::Identity, path); !e.ok()) return e;
    return real->Identity(path);
  }
  base::Result<fs::StatPtr> Lstat(const std::string& path) const override {
    if (auto e = fire(Op::Lstat, path); !e.ok()) return e;
    auto st = real->Lstat(path);
    if (!st.ok()) return st;
    return wrapStat(*st, path);
  }
  uint32_t MDAttr(const tarselstat::Stat& st) const override;
  // The opened folder is wrapped in turn, so its listing and the entries in it stay under the hook
  // as the walk descends.
  base::Result<fs::DirPtr> OpenDir(const std::string& path) const override {
    if (auto e = fire(Op::OpenDir, path); !e.ok()) return e;
    auto d = real->OpenDir(path);
    if (!d.ok()) return d;
    return wrap(*d);
  }
  base::Error SetStat(const std::string& path, const tarselstat::Stat& st) const override {
    return real->SetStat(path, st);
  }

  // Read without a lock by each wrapStat call, and matched as path suffixes, so a test can name a
  // file without its temporary folder.
  std::vector<std::string> nullAcl;  // set before the walk starts

 private:
  const fs::FileSystemPtr real;
  fs::InodeHelperPtr inoHelper;
  mutable std::mutex mu;
  Hook hook;  // guarded by mu
};

// Forwards everything to the wrapped stat except the ACL, which reads as null. Being a different
// type from the real stat, it has to be unwrapped before the real file system examines it, as
// MDAttr does.
class noAclStat final : public tarselstat::Stat {
 public:
  explicit noAclStat(fs::StatPtr s) : s(std::move(s)) {}
  std::shared_ptr<const tarselstat::ACL> ACL() const override { return nullptr; }
  bool IsDir() const override { return s->IsDir(); }
  base::TimePoint ModTime() const override { return s->ModTime(); }
  fs::EntryMode Mode() const override { return s->Mode(); }
  const std::string& Name() const override { return s->Name(); }
  int64_t Size() const override { return s->Size(); }
  tarselstat::NativeRecord Sys() const override { return s->Sys(); }
  uint32_t SystemMode() const override { return s->SystemMode(); }
  int Type() const override { return s->Type(); }
  const fs::StatPtr s;
};

// Hands the real file system the stat it produced itself rather than the wrapper around it. A stat
// that was not wrapped passes straight through.
inline uint32_t faultFS::MDAttr(const tarselstat::Stat& st) const {
  if (auto* w = dynamic_cast<const noAclStat*>(&st)) return real->MDAttr(*w->s);
  return real->MDAttr(st);
}

// The suffix is compared as plain text, not by path element: "b.txt" matches "/d/b.txt" and also
// "/d/ab.txt". Start the name with a separator to match a whole element.
inline fs::StatPtr faultFS::wrapStat(fs::StatPtr st, const std::string& path) const {
  for (const auto& p : nullAcl) {
    if (path.size() >= p.size() && path.compare(path.size() - p.size(), p.size(), p) == 0) {
      return std::make_shared<noAclStat>(std::move(st));
    }
  }
  return st;
}

// Holds a shared reference to the faultFS, so an entry kept after its folder is closed can still
// reach the hook. Path() is what the hook sees, the same disk path faultFS passes for calls made
// by path.
class faultEntry final : public fs::DirEntry {
 public:
  faultEntry(fs::DirEntryPtr e, std::shared_ptr<const faultFS> f) : e(std::move(e)), f(std::move(f)) {}
  fs::EntryMode Mode() const override { return e->Mode(); }
  const std::string& Name() const override { return e->Name(); }
  // Fires the same Op as faultFS::OpenDir, so one hook rule covers a folder opened by path and one
  // opened through its entry.
  base::Result<fs::DirPtr> OpenDir() const override {
    if (auto err = f->fire(Op::OpenDir, Path()); !err.ok()) return err;
    auto d = e->OpenDir();
    if (!d.ok()) return d;
    return f->wrap(*d);
  }
  std::string Path() const override { return e->Path(); }
  base::Result<fs::StatPtr> Stat() const override {
    if (auto err = f->fire(Op::Stat, Path()); !err.ok()) return err;
    auto st = e->Stat();
    if (!st.ok()) return st;
    return f->wrapStat(*st, Path());
  }
  // The file system argument is ignored: the walker passes its own, which is the wrapper, while
  // the real entry is given the real one. The walker skips this call when
  // ListingShowsNoReparsePoint answers true, and then the Reparse hook does not fire for the
  // entry.
  base::Result<bool> CheckReparsePointAllowed(const fs::FileSystem&) const override {
    if (auto err = f->fire(Op::Reparse, Path()); !err.ok()) return err;
    return e->CheckReparsePointAllowed(f->realFS());
  }
  tarselstat::NativeRecord Sys() const override { return e->Sys(); }

 private:
  const fs::DirEntryPtr e;
  const std::shared_ptr<const faultFS> f;
};

class faultDir final : public fs::Dir {
 public:
  faultDir(fs::DirPtr d, std::shared_ptr<const faultFS> f) : d(std::move(d)), f(std::move(f)) {}
  base::Error Close() override { return d->Close(); }
  std::string Path() const override { return d->Path(); }
  // Entries are rewrapped in the order the real listing gave them, so fullScanDir's sortedness
  // check sees the same sequence. The hook runs first, so an injected failure leaves the real
  // folder unread.
  base::Result<fs::DirEntryList> ReadDir() override {
    if (auto err = f->fire(Op::ReadDir, Path()); !err.ok()) return err;
    auto l = d->ReadDir();
    if (!l.ok()) return l;
    std::vector<fs::DirEntryPtr> out;
    for (const auto& e : l->Entries()) out.push_back(std::make_shared<faultEntry>(e, f));
    return fs::DirEntryList(std::move(out));
  }

 private:
  const fs::DirPtr d;
  const std::shared_ptr<const faultFS> f;
};

// shared_from_this needs the faultFS to be owned by a shared_ptr already. One built on the stack
// throws std::bad_weak_ptr at its first successful OpenDir.
inline fs::DirPtr faultFS::wrap(fs::DirPtr d) const { return std::make_shared<faultDir>(std::move(d), shared_from_this()); }

inline bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Stops at the first empty Pop and returns the items in the order they came out, which kinds
// relies on for its last-item-wins rule.
inline std::vector<ResultItem> drain(ResultQueue& q) {
  std::vector<ResultItem> out;
  while (auto it = q.Pop()) out.push_back(std::move(*it));
  return out;
}

// A walker opened with its parts the way the scan control service opens them; -> reaches the package's
// internals.
struct opened : scanopen::Opened {
  // An unchecked cast: W must hold a walkerImpl. Test the object as a bool before using ->, since
  // a null W gives a null pointer here.
  walkerImpl* impl() const { return static_cast<walkerImpl*>(W.get()); }
  walkerImpl* operator->() const { return impl(); }
  explicit operator bool() const { return W != nullptr; }
};
inline opened openWalker(fs::FileSystemPtr fsys, const WalkParams& p, const JournalOpener& openJournal = {}) {
  return opened{scanopen::Open(std::move(fsys), p, openJournal)};
}

// A state map over a real one that fails on purpose: every call for which fails(op, path) holds returns
// err instead. op is the method's name ("Get", "ReadDir", "ReadTLog", ...), or "<method>.Next" for a step
// of a listing that method handed out, with the path the listing was opened for.
class failingSMap final : public smap::SMap {
 public:
  using Rule = std::function<bool(std::string_view op, std::string_view path)>;
  failingSMap(std::shared_ptr<smap::SMap> real, Rule fails)
      : real(std::move(real)), fails(std::move(fails)) {}

  base::Error Close() override { return real->Close(); }
  // Calls that take a list or inode numbers, or nothing, reach the rule with an empty path, so a
  // rule for them has to decide by op.
  base::Error Delete(std::span<const std::string> paths, bool rec) override {
    return check("Delete", "") ? err : real->Delete(paths, rec);
  }
  base::Result<std::optional<smap::Entry>> Get(std::string_view path) override {
    if (check("Get", path)) return err;
    return real->Get(path);
  }
  base::Result<std::vector<smap::Entry>> GetByIno(int64_t ino, int64_t high) override {
    if (check("GetByIno", "")) return err;
    return real->GetByIno(ino, high);
  }
  // The real listing is opened before the rule is asked, because it is an argument of list.
  smap::IterResult GetDirs(std::string_view path) override { return list("GetDirs", path, real->GetDirs(path)); }
  base::Result<std::optional<smap::Info>> GetInfo() override {
    if (check("GetInfo", "")) return err;
    return real->GetInfo();
  }
  base::Error InsertTLog(std::span<const smap::Entry> list) override {
    return check("InsertTLog", "") ? err : real->InsertTLog(list);
  }
  smap::IterResult ReadDir(std::string_view path) override { return list("ReadDir", path, real->ReadDir(path)); }
  smap::IterResult ReadTLog() override { return list("ReadTLog", "", real->ReadTLog()); }
  base::Error Update(std::span<const smap::Entry> list) override {
    return check("Update", "") ? err : real->Update(list);
  }
  base::Error Commit(std::span<const std::string> deletes, std::span<const smap::Entry> updates,
                     bool* inDeletion) override {
    *inDeletion = false;
    // The flag is cleared before the rule is asked, so an injected failure reads as one that did
    // not happen during the deletions.
    return check("Commit", "") ? err : real->Commit(deletes, updates, inDeletion);
  }
  base::Error UpdateAge(std::span<const smap::Entry> list) override {
    return check("UpdateAge", "") ? err : real->UpdateAge(list);
  }
  base::Error UpdateIdentity(std::span<const smap::Entry> list) override {
    return check("UpdateIdentity", "") ? err : real->UpdateIdentity(list);
  }
  base::Result<std::optional<smap::ScanRecord>> GetScanRecord() override {
    if (check("GetScanRecord", "")) return err;
    return real->GetScanRecord();
  }
  base::Error PutScanRecord(const std::optional<smap::ScanRecord>& record) override {
    return check("PutScanRecord", "") ? err : real->PutScanRecord(record);
  }

  // Public so that a test can compare what the walk returned with the injected error.
  const base::Error err = base::Error::Other("injected state map fault");

 private:
  class iter final : public smap::Iterator {
   public:
    iter(std::unique_ptr<smap::Iterator> real, std::function<bool()> fails, base::Error err)
        : real(std::move(real)), fails(std::move(fails)), err(std::move(err)) {}
    // The rule is asked before the real iterator moves, so a failed step consumes nothing. Peek
    // does not ask it: a merge can see an entry ahead and then fail on taking it.
    base::Result<std::optional<smap::Entry>> Next() override {
      if (fails()) return err;
      return real->Next();
    }
    base::Result<std::optional<smap::Entry>> Peek() override { return real->Peek(); }

   private:
    std::unique_ptr<smap::Iterator> real;
    std::function<bool()> fails;
    base::Error err;
  };

  bool check(std::string_view op, std::string_view path) const { return fails(op, path); }
  // Faults come at two points: op itself fails the opening through Err, and op with ".Next" fails
  // a later step. "ReadDir" thus breaks the listing at once, while "ReadDir.Next" lets it open
  // first.
  smap::IterResult list(const std::string& op, std::string_view path, smap::IterResult r) {
    if (check(op, path)) r.Err = err;
    // The path is copied because the caller's view may be gone by the time of a step. The captured
    // this means the iterator must not outlive the failingSMap.
    auto next = [this, op = op + ".Next", path = std::string(path)] { return check(op, path); };
    r.Iter = std::make_unique<iter>(std::move(r.Iter), std::move(next), err);
    return r;
  }

  const std::shared_ptr<smap::SMap> real;
  const Rule fails;
};

// What the uploader's commit and the age task would write for these items.
inline void commit(smap::SMap& m, const std::vector<ResultItem>& items) {
  // Items are sorted by kind first, since ages and identifiers have their own write calls and must
  // not go through Update as full records.
  std::vector<smap::Entry> upd, ages, ids;
  std::vector<std::string> del;
  for (const auto& it : items) {
    switch (it.ChangeType) {
      case ChangeType::Deleted: del.push_back(it.ServerPath); break;
      case ChangeType::AgeUpdation: ages.push_back(RowOf(it)); break;
      case ChangeType::IdentityUpdation: ids.push_back(RowOf(it)); break;
      default: upd.push_back(RowOf(it));
    }
  }
  // Updates go in before deletions, so a path in both lists is deleted last. A failed ASSERT
  // returns from this function alone; the caller carries on with the test marked as failed.
  ASSERT_TRUE(m.Update(upd).ok());
  ASSERT_TRUE(m.Delete(del, true).ok());
  ASSERT_TRUE(m.UpdateAge(ages).ok());
  ASSERT_TRUE(m.UpdateIdentity(ids).ok());
}

// commit, and then what the service records once the walk has completed: the state map pictures its file
// set as this walk saw it, up to the journal position the walk read.
inline void commitComplete(const scanopen::Opened& r, const std::vector<ResultItem>& items) {
  // The items go in before the completion record, which vouches for a state map that already holds
  // them.
  commit(*r.Smap, items);
  ASSERT_TRUE(scanopen::RecordComplete(*r.Smap, r.Record, r.Journal.get()).ok());
}

// The mode's type bits agree with IsDir in the stored 16-bit form: 040755 is 0x41ED, type 0x4000,
// and 0100644 is 0x81A4, type 0x8000. Size, times and identifiers keep the defaults of
// smap::Entry.
inline smap::Entry entry(std::string path, bool dir = false) {
  smap::Entry e;
  e.Path = std::move(path);
  e.IsDir = dir;
  e.Mode = dir ? 040755u : 0100644u;
  return e;
}

// Creates missing parent folders, and replaces the content of a file that exists, so it serves for
// both new and modified files.
inline void writeFile(const std::string& path, const std::string& data = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Sets access and modification time alike, with zero nanoseconds. On a symbolic link it changes
// the link itself, not its target. Useful after writeFile, which moves the time to now.
inline void setMtime(const std::string& path, int64_t unixSeconds) {
  struct timespec ts[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Change kind per server path (the last item for a path wins); withAges: the quiet updates too (ages and
// identifiers), which are never handed out.
inline std::map<std::string, ChangeType> kinds(const std::vector<ResultItem>& items, bool withAges = false) {
  // For example, a new file a and an age update for its folder d give one key, a, by default and
  // two with withAges. A quiet update would otherwise overwrite an earlier change reported for the
  // same path.
  std::map<std::string, ChangeType> out;
  for (const auto& it : items) {
    const bool quiet = it.ChangeType == ChangeType::AgeUpdation || it.ChangeType == ChangeType::IdentityUpdation;
    if (!withAges && quiet) continue;
    out[it.ServerPath] = it.ChangeType;
  }
  return out;
}

// A missing key and a value that is not an int64_t both read as 0, so expecting 0 also holds for a
// counter that was not sent.
inline int64_t stat(const telemetry::Stats& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) return 0;
  const auto* v = std::get_if<int64_t>(&it->second);
  return v ? *v : 0;
}

}  // namespace quillon::scan::testing
