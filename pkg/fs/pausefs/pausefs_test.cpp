/*
 * Tests the pause gate on a real temporary folder, with a counting layer between PauseFS and
 * WinFS. A call passes the gate, reaches countingFS, countingDir or countingEntry, adds one to a
 * shared counter and goes on to the real object, so an unchanged count shows that nothing got
 * through. Tests that pause run the held calls on threads of their own and use awaitWaiting to
 * learn that these have arrived. They must resume before joining, or the join would never return.
 */
#include "pkg/fs/pausefs/pausefs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "pkg/fs/winfs/winfs.h"

namespace quillon::pausefs {
namespace {

// Counts every call that reaches the real file system, its directories and its entries.
struct counter {
  // Atomic because the released calls hit it from many threads at once.
  std::atomic<int> calls{0};
  void hit() { calls++; }
};

class countingEntry final : public fs::DirEntry {
 public:
  countingEntry(fs::DirEntryPtr e, std::shared_ptr<counter> c) : e_(std::move(e)), c_(std::move(c)) {}
  // The comma operator counts first and then returns the result of the forwarded call, here and in
  // the methods below.
  fs::EntryMode Mode() const override { return c_->hit(), e_->Mode(); }
  const std::string& Name() const override { return c_->hit(), e_->Name(); }
  base::Result<fs::DirPtr> OpenDir() const override { return c_->hit(), e_->OpenDir(); }
  std::string Path() const override { return c_->hit(), e_->Path(); }
  base::Result<fs::StatPtr> Stat() const override { return c_->hit(), e_->Stat(); }
  base::Result<bool> CheckReparsePointAllowed(const fs::FileSystem& f) const override {
    return c_->hit(), e_->CheckReparsePointAllowed(f);
  }
  tarselstat::NativeRecord Sys() const override { return c_->hit(), e_->Sys(); }

 private:
  fs::DirEntryPtr e_;
  std::shared_ptr<counter> c_;
};

class countingDir final : public fs::Dir {
 public:
  countingDir(fs::DirPtr d, std::shared_ptr<counter> c) : d_(std::move(d)), c_(std::move(c)) {}
  base::Error Close() override { return c_->hit(), d_->Close(); }
  std::string Path() const override { return c_->hit(), d_->Path(); }
  base::Result<fs::DirEntryList> ReadDir() override {
    c_->hit();
    auto l = d_->ReadDir();
    if (!l.ok()) return l;
    // Wrapping calls no method of the entry, so a ReadDir adds one to the count however many
    // entries it lists.
    for (auto& e : l->Entries()) e = std::make_shared<countingEntry>(e, c_);
    return l;
  }

 private:
  fs::DirPtr d_;
  std::shared_ptr<counter> c_;
};

class countingFS final : public fs::FileSystem {
 public:
  explicit countingFS(std::shared_ptr<counter> c) : c_(std::move(c)) {}
  base::Result<bool> CheckReparsePointAllowed(const std::string& p) const override {
    return c_->hit(), real_.CheckReparsePointAllowed(p);
  }
  fs::InodeHelperPtr GetInodeHelper(bool u, bool r) const override { return c_->hit(), real_.GetInodeHelper(u, r); }
  bool IsExist(const base::Error& e) const override { return c_->hit(), real_.IsExist(e); }
  base::Result<fs::EntryIdentity> Identity(const std::string& p) const override {
    return c_->hit(), real_.Identity(p);
  }
  base::Result<fs::StatPtr> Lstat(const std::string& p) const override { return c_->hit(), real_.Lstat(p); }
  uint32_t MDAttr(const tarselstat::Stat& s) const override { return c_->hit(), real_.MDAttr(s); }
  base::Result<fs::DirPtr> OpenDir(const std::string& p) const override {
    c_->hit();
    auto d = real_.OpenDir(p);
    if (!d.ok()) return d;
    return fs::DirPtr(std::make_shared<countingDir>(*d, c_));
  }
  base::Error SetStat(const std::string& p, const tarselstat::Stat& s) const override {
    return c_->hit(), real_.SetStat(p, s);
  }

 private:
  winfs::WinFS real_;
  std::shared_ptr<counter> c_;
};

struct fixture {
  base::TempDir tmp{"pausefs"};
  std::shared_ptr<counter> calls = std::make_shared<counter>();
  // Members are initialised in declaration order, so calls must stay above pfs, which passes it
  // on.
  std::shared_ptr<PauseFS> pfs = CreatePauseFS(std::make_shared<countingFS>(calls));

  fixture() {
    // The temporary stream is closed at the end of the statement, so the content is written before
    // a test looks at it. Folder b has to exist before b/c can be created.
    std::ofstream(tmp.sub("a")) << "a";
    std::filesystem::create_directory(tmp.path() / "b");
    std::ofstream(tmp.sub("b/c")) << "c";
  }
  // Blocks until n callers are held at the gate (synchronisation, not a timing assumption).
  void awaitWaiting(int n) const {
    while (pfs->Waiting() < n) std::this_thread::yield();
  }
};

TEST(PauseFS, EveryOperationWaitsWhilePausedAndRunsAfterResume) {
  fixture f;
  // Objects obtained before the pause share the gate with new ones.
  auto dir = f.pfs->OpenDir(f.tmp.str());
  ASSERT_TRUE(dir.ok());
  auto listed = (*dir)->ReadDir();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Len(), 2u);
  // After sorting, index 0 is the file "a" and index 1 the folder "b"; the operations below rely
  // on this, since b is opened as a directory.
  listed->Sort();
  const fs::DirEntryPtr a = listed->At(0);
  const fs::DirEntryPtr b = listed->At(1);
  auto st = f.pfs->Lstat(f.tmp.sub("a"));
  ASSERT_TRUE(st.ok());
  // A second directory, used just for Close: the operations run concurrently, and closing dir
  // would disturb its ReadDir.
  auto other = f.pfs->OpenDir(f.tmp.sub("b"));
  ASSERT_TRUE(other.ok());
  const std::string path = f.tmp.sub("a");

  const std::vector<std::function<void()>> ops = {
      [&] { (void)f.pfs->CheckReparsePointAllowed(path); },
      [&] { (void)f.pfs->IsExist(base::Error::NotFound("x")); },
      [&] { (void)f.pfs->Identity(path); },
      [&] { (void)f.pfs->Lstat(path); },
      [&] { (void)f.pfs->MDAttr(**st); },
      [&] { (void)f.pfs->OpenDir(f.tmp.str()); },
      [&] { (void)f.pfs->SetStat(path, **st); },
      [&] { (void)(*dir)->Path(); },
      [&] { (void)(*dir)->ReadDir(); },
      [&] { (void)(*other)->Close(); },
      [&] { (void)a->Mode(); },
      [&] { (void)a->Name(); },
      [&] { (void)a->Path(); },
      [&] { (void)a->Stat(); },
      [&] { (void)b->CheckReparsePointAllowed(*f.pfs); },
      [&] { (void)a->Sys(); },
      [&] { (void)b->OpenDir(); },
  };
  f.pfs->Pause();
  // No other thread runs yet, so this baseline is stable.
  const int before = f.calls->calls;
  std::vector<std::thread> threads;
  for (const auto& op : ops) threads.emplace_back(op);
  // All 17 operations have to be held at once. One that skipped the gate would leave the number at
  // 16 and this wait would not end.
  f.awaitWaiting(static_cast<int>(ops.size()));
  EXPECT_EQ(f.calls->calls, before) << "a paused scan makes no file-system call";

  // Identifier queries are never held.
  auto helper = f.pfs->GetInodeHelper(true, false);
  EXPECT_NE(helper->GetInodeInfo(path), fs::Inode(0, 0));

  f.pfs->Resume();
  for (auto& t : threads) t.join();
  // The extra one is GetInodeHelper, which passes through countingFS while paused. GetInodeInfo
  // adds nothing because the helper itself is not wrapped. Each of the 17 operations adds exactly
  // one, giving before + 18.
  EXPECT_EQ(f.calls->calls, before + 1 + static_cast<int>(ops.size()));
  EXPECT_EQ(f.pfs->Waiting(), 0);
}

TEST(PauseFS, RepeatedPauseNeedsOneResumeAndResumeAloneDoesNothing) {
  fixture f;
  // Resume without a Pause must leave the gate open; if it did not, the Lstat on this same thread
  // would hang.
  f.pfs->Resume();
  EXPECT_TRUE(f.pfs->Lstat(f.tmp.sub("a")).ok());
  f.pfs->Pause();
  f.pfs->Pause();
  std::thread t([&] { EXPECT_TRUE(f.pfs->Lstat(f.tmp.sub("a")).ok()); });
  // Makes sure the thread is really held before Resume; otherwise it might start late and pass an
  // open gate, proving nothing about the pause.
  f.awaitWaiting(1);
  f.pfs->Resume();
  t.join();
  EXPECT_TRUE(f.pfs->Lstat(f.tmp.sub("a")).ok()) << "running again after a single Resume";
}

TEST(PauseFS, PauseRightAfterResumeHoldsOnlyLaterCalls) {
  fixture f;
  f.pfs->Pause();
  std::atomic<int> done{0};
  std::vector<std::thread> released;
  for (int i = 0; i < 4; i++) {
    released.emplace_back([&] {
      (void)f.pfs->Lstat(f.tmp.sub("a"));
      done++;
    });
  }
  // All four must be at the gate before Resume. A thread arriving after the second Pause would
  // rightly be held, and its join would hang.
  f.awaitWaiting(4);
  f.pfs->Resume();
  f.pfs->Pause();
  for (auto& t : released) t.join();  // would hang if the second Pause caught them again
  EXPECT_EQ(done, 4);

  std::thread later([&] { (void)f.pfs->Lstat(f.tmp.sub("a")); });
  // Returns only once the new caller is held, which shows that the second Pause took effect
  // although the earlier four went through.
  f.awaitWaiting(1);
  f.pfs->Resume();
  later.join();
}

TEST(PauseFS, WrapsListingsInOrderAndPassesErrorsOn) {
  fixture f;
  auto missing = f.pfs->OpenDir(f.tmp.sub("missing"));
  ASSERT_FALSE(missing.ok());
  // The error comes through both layers still recognisable as a missing path.
  EXPECT_FALSE(f.pfs->IsExist(missing.error()));

  // Lists the same folder without PauseFS or the counting layer, as the reference for the wrapped
  // listing. Neither list is sorted, so the comparison by index checks the enumeration order too.
  auto real = winfs::WinFS().OpenDir(f.tmp.str());
  ASSERT_TRUE(real.ok());
  auto want = (*real)->ReadDir();
  ASSERT_TRUE(want.ok());
  auto dir = f.pfs->OpenDir(f.tmp.str());
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ((*dir)->Path(), f.tmp.str());
  auto got = (*dir)->ReadDir();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Len(), want->Len());
  for (size_t i = 0; i < got->Len(); i++) EXPECT_EQ(got->At(i)->Name(), want->At(i)->Name()) << "order kept";
  EXPECT_TRUE((*dir)->Close().ok());
  EXPECT_FALSE((*dir)->ReadDir().ok()) << "the wrapped directory's error, with an empty list";
}

}  // namespace
}  // namespace quillon::pausefs
