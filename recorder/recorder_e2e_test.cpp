// The real quillon-recorder on file systems the test mounts: real changes become records whose identities and
// names are those of the objects; every loss of continuity (restart, queue overflow, remount, unmount) gives
// the journal a new identity; trimming, its own files and torn tails. Needs root (it mounts a tmpfs and the
// recorder marks it with fanotify): skipped with a message otherwise, or where the kernel refuses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/format.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/process.h"

namespace quillon {
namespace {

using chjournal::Record;
using testutil::Eventually;

void writeFile(const std::string& path, const std::string& content, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << content;
}

// A tmpfs mounted in a temporary folder, removed with it.
class Volume {
 public:
  // Fails softly: without root, or where the mount is refused, the object still exists but Skip()
  // holds the reason and mounted_ stays false. The constructor cannot skip a test itself, so each
  // test passes the object to SKIP_UNLESS_MOUNTED before using it.
  explicit Volume(const std::string& options = "size=64m") {
    if (::geteuid() != 0) {
      skip_ = "needs root: it mounts a tmpfs and watches it with fanotify";
      return;
    }
    std::filesystem::create_directory(mnt_);
    if (::mount("quillon-test", mnt_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skip_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  // The destructor body runs before the members are destroyed, so the tmpfs is detached before
  // tmp_, which contains the mount point, goes.
  ~Volume() { Unmount(); }
  void Unmount() {
    // MNT_DETACH takes the mount out of the table at once even if something still has files open
    // on it. Clearing mounted_ afterwards lets a test unmount early and the destructor call this
    // again without a second umount2.
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  const std::string& Skip() const { return skip_; }
  const std::string& Mount() const { return mnt_; }
  std::string Path(const std::string& rel) const { return rel.empty() ? mnt_ : mnt_ + "/" + rel; }
  // Lies beside the mount point, not under it, so writing a journal here causes no events on the
  // watched tmpfs. A test that wants the journal on the watched file system uses Path() instead.
  std::string Root() const { return tmp_.sub("journal"); }
  std::string Tmp(const std::string& rel) const { return tmp_.sub(rel); }

 private:
  // Must stay declared before mnt_, whose initializer calls tmp_.sub(): members are initialized in
  // the order of their declaration.
  base::TempDir tmp_{"recorder-e2e"};
  std::string mnt_ = tmp_.sub("mnt");
  std::string skip_;
  bool mounted_ = false;
};

// The recorder program, started and stopped by the test.
class Recorder {
 public:
  // Starts the recorder and waits until it reports ready (the journal's identity is published by then);
  // returns an error text, or the recorder's exit code and standard error when it ended instead.
  std::string Start(const std::vector<std::string>& args) {
    // The socket is bound before the program is started, so the ready message has somewhere to go
    // however early it is sent. Any file left by an earlier Start on this object is unlinked
    // first, because bind fails on a path that exists.
    const std::string sock = dir_.sub("notify");
    ::unlink(sock.c_str());
    chjournal::Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte less than the array is copied, so sun_path ends in a zero byte.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "cannot bind " + sock;
    std::vector<std::string> argv = {RECORDER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ::setenv("NOTIFY_SOCKET", sock.c_str(), 1);
    proc_ = std::make_unique<testutil::ChildProcess>();
    testutil::ChildProcess::Options o;
    o.stderrPath = dir_.sub("stderr");
    // Empties the error output of an earlier run, so that Stderr() and the text returned below
    // speak of this run alone.
    writeFile(o.stderrPath, "");
    // NOTIFY_SOCKET is set in the test's own environment for the child to inherit, and is taken
    // away right after the start, so programs started later do not report to this socket.
    const std::string err = proc_->Start(argv, o);
    ::unsetenv("NOTIFY_SOCKET");
    if (!err.empty()) return err;
    const auto deadline = std::chrono::steady_clock::now() + testutil::kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {s.get(), POLLIN, 0};
      // Waits in slices of 100 ms so that a program that ended without a message is noticed soon
      // by the Running() check below, and not only at the deadline.
      if (::poll(&p, 1, 100) == 1) {
        char buf[512] = {};
        const ssize_t n = ::recv(s.get(), buf, sizeof buf - 1, 0);
        // One datagram may carry several assignments, so READY=1 is searched for anywhere in it. A
        // message without it is dropped and the wait goes on.
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("READY=1") != std::string::npos) return "";
      }
      // START_OR_SKIP looks for "code 2:" in this text to tell a refusal from a failure, so the
      // wording and the colon after the code must stay in step with it. Exit code 1, for example,
      // gives "code 1:", which fails the test.
      if (!proc_->Running()) return "the recorder ended with code " + std::to_string(*proc_->ExitCode()) + ": " + Stderr();
    }
    return "the recorder did not get ready";
  }
  pid_t Pid() const { return proc_->pid(); }
  bool Running() { return proc_->Running(); }
  void Signal(int sig) { ::kill(proc_->pid(), sig); }
  // Waits for the end of the program; its exit code, or -1 when it did not end within the guard.
  int Wait() { return proc_->WaitFor(testutil::kHangGuard).value_or(-1); }
  // The clean way to end the recorder: tests expect 0 from it. A recorder that hangs gives -1 and
  // so fails the same comparison.
  int Stop() {
    Signal(SIGTERM);
    return Wait();
  }
  std::string Stderr() const {
    std::ifstream in(dir_.sub("stderr"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  base::TempDir dir_{"recorder-proc"};
  std::unique_ptr<testutil::ChildProcess> proc_;
};

// GTEST_SKIP returns from the function it is expanded in, so this must stand in the test body
// itself. In a helper it would leave only the helper, and the test would go on without a mount.
#define SKIP_UNLESS_MOUNTED(v) \
  if (!(v).Skip().empty()) GTEST_SKIP() << (v).Skip()

// Starts a recorder on v's tmpfs, or skips the test where the kernel refuses.
#define START_OR_SKIP(rec, args)                                                                \
  do {                                                                                          \
    const std::string startErr = (rec).Start(args);                                             \
    if (startErr.find("code 2:") != std::string::npos) GTEST_SKIP() << "refused: " << startErr; \
    ASSERT_EQ(startErr, "") << startErr;                                                        \
  } while (0)

// more is appended last, after the two arguments every recorder here needs; TrimmingMovesFirstUp,
// for instance, adds --max-size 64K this way.
std::vector<std::string> argsFor(const Volume& v, const std::string& root, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--mount", v.Mount(), "--journal-root", root};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The folder name is computed from the mount path by the journal library, so the tests find the
// journal without asking the recorder. v.Mount() must therefore be the same path that argsFor
// passes.
std::string folderOf(const Volume& v, const std::string& root) { return root + "/" + chjournal::FolderName(v.Mount()); }

// Opens a new reader each time, so each call shows the journal as it is now, which the polling
// loops rely on. A folder that cannot be read gives a default State and no test failure.
chjournal::State stateOf(const std::string& folder) {
  auto r = chjournal::Reader::ForFolder(folder);
  if (!r.ok()) return chjournal::State();
  return (*r)->Current();
}

// Every record of the journal in folder, from its first on.
std::vector<Record> allRecords(const std::string& folder) {
  std::vector<Record> out;
  auto r = chjournal::Reader::ForFolder(folder);
  if (!r.ok()) return out;
  uint64_t pos = (*r)->Current().First;
  for (;;) {
    // Each Read adds to out and returns the position to go on from; getting the same position back
    // means the end is reached. An error also ends the loop, so the caller gets the records read
    // up to there.
    auto next = (*r)->Read(pos, 1 << 20, out);
    if (!next.ok() || *next == pos) break;
    pos = *next;
  }
  return out;
}

// On failure this records a test failure and returns an empty identity, so the test goes on and
// reports its other mismatches as well.
fs::Inode idOf(const std::string& path) {
  auto id = chjournal::IdentityOf(path);
  EXPECT_TRUE(id.ok()) << path << ": " << (id.ok() ? "" : id.error().message());
  return id.value_or(fs::Inode());
}

// Creates a marker file at the root of v and waits until the journal holds its record: the kernel reports
// events in order, so every change made before it is journaled by then. Returns the journal's records.
std::vector<Record> syncedRecords(const Volume& v, const std::string& folder) {
  // Static, so the count runs on over the calls and tests of one process: a second call on the
  // same volume waits for a new marker and cannot be satisfied by the record of the first.
  static int n = 0;
  const std::string name = "zz-marker-" + std::to_string(++n);
  writeFile(v.Path(name), "");
  const fs::Inode marker = idOf(v.Path(name));
  std::vector<Record> records;
  const bool seen = Eventually([&] {
    records = allRecords(folder);
    for (const auto& r : records) {
      // The identity is compared along with the name, so the match is the very file just created.
      // records keeps the journal as read in the successful attempt, and that is what the caller
      // gets.
      if (r.Name == name && r.Object.Identity() == marker) return true;
    }
    return false;
  });
  EXPECT_TRUE(seen) << "the marker " << name << " never reached the journal";
  return records;
}

// All the cases share one volume and one recorder: every preparation runs before the recorder
// starts, then every change, then one marker, and only then are the records checked. A case must
// therefore use names no other case touches. Expectations look for one matching record anywhere in
// the journal and say nothing of the order of records.
TEST(RecorderE2E, RealChangesBecomeRecords) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  // Identities remembered under a key (the path when it was taken), for objects that move or go later.
  std::map<std::string, fs::Inode> ids;
  // Must run while the object exists under this path: before a delete or rename, after a create.
  // The key stays the old path, so "pre/r1" still stands for the file once it is called r2.
  auto remember = [&](const std::string& rel) { ids[rel] = idOf(v.Path(rel)); };
  auto id = [&](const std::string& key) {
    auto it = ids.find(key);
    EXPECT_NE(it, ids.end()) << "the test never took the identity of " << key;
    return it == ids.end() ? fs::Inode() : it->second;
  };
  struct Expect {
    uint32_t bit;
    std::string object;  // keys of ids
    std::string parent;
    std::string name;
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // before the recorder starts
    std::function<void()> change;
    std::vector<Expect> expect;
    // Guards against too many records, where expect guards against missing ones.
    std::vector<std::string> silent = {};  // keys of objects no record may name
  };
  auto mk = [&](const std::string& rel) { writeFile(v.Path(rel), "content of " + rel); };
  // An ASSERT inside a lambda leaves only the lambda. The test itself stops because
  // HasFatalFailure() is checked after the preparations and after each change.
  auto mkdir = [&](const std::string& rel) { ASSERT_EQ(::mkdir(v.Path(rel).c_str(), 0755), 0) << rel; };
  auto mv = [&](const std::string& a, const std::string& b) {
    ASSERT_EQ(::rename(v.Path(a).c_str(), v.Path(b).c_str()), 0) << a << " -> " << b;
  };
  const std::vector<Case> cases = {
      {"a file created", [] {}, [&] { mk("pre/created"), remember("pre/created"); },
       {{chjournal::kCreated, "pre/created", "pre", "created"}}},
      {"a file written", [&] { mk("pre/written"), remember("pre/written"); }, [&] { writeFile(v.Path("pre/written"), "more", true); },
       {{chjournal::kModified, "pre/written", "pre", "written"}}},
      {"a file truncated", [&] { mk("pre/truncated"), remember("pre/truncated"); }, [&] { ASSERT_EQ(::truncate(v.Path("pre/truncated").c_str(), 1), 0); },
       {{chjournal::kModified, "pre/truncated", "pre", "truncated"}}},
      {"a file deleted", [&] { mk("pre/deleted"), remember("pre/deleted"); },
       [&] { ASSERT_EQ(::unlink(v.Path("pre/deleted").c_str()), 0); },
       {{chjournal::kDeleted, "pre/deleted", "pre", "deleted"}}},
      {"a rename within a folder", [&] { mk("pre/r1"), remember("pre/r1"); }, [&] { mv("pre/r1", "pre/r2"); },
       {{chjournal::kRenamedFrom, "pre/r1", "pre", "r1"}, {chjournal::kRenamedTo, "pre/r1", "pre", "r2"}}},
      {"a rename across folders", [&] { mk("pre/x"), remember("pre/x"); }, [&] { mv("pre/x", "other/x-moved"); },
       {{chjournal::kRenamedFrom, "pre/x", "pre", "x"}, {chjournal::kRenamedTo, "pre/x", "other", "x-moved"}}},
      {"a case-only rename", [&] { mk("pre/Case"), remember("pre/Case"); }, [&] { mv("pre/Case", "pre/CASE"); },
       {{chjournal::kRenamedFrom, "pre/Case", "pre", "Case"}, {chjournal::kRenamedTo, "pre/Case", "pre", "CASE"}}},
      {"a folder moved with its children",
       [&] {
         // The identities of the children are taken before the move so that silent can prove they
         // get no record: moving a folder changes its own entry only, and a reader has to work out
         // the new paths of what is below it.
         mkdir("pre/tree"), mkdir("pre/tree/sub"), mk("pre/tree/a"), mk("pre/tree/sub/b");
         for (const char* k : {"pre/tree", "pre/tree/sub", "pre/tree/a", "pre/tree/sub/b"}) remember(k);
       },
       [&] { mv("pre/tree", "other/tree"); },
       {{chjournal::kRenamedFrom | chjournal::kFolder, "pre/tree", "pre", "tree"},
        {chjournal::kRenamedTo | chjournal::kFolder, "pre/tree", "other", "tree"}},
       {"pre/tree/sub", "pre/tree/a", "pre/tree/sub/b"}},
      {"a folder created", [] {}, [&] { mkdir("pre/newdir"), remember("pre/newdir"); },
       {{chjournal::kCreated | chjournal::kFolder, "pre/newdir", "pre", "newdir"}}},
      {"a folder deleted", [&] { mkdir("pre/olddir"), remember("pre/olddir"); },
       [&] { ASSERT_EQ(::rmdir(v.Path("pre/olddir").c_str()), 0); },
       {{chjournal::kDeleted | chjournal::kFolder, "pre/olddir", "pre", "olddir"}}},
      {"chmod", [&] { mk("pre/mode"), remember("pre/mode"); },
       [&] { ASSERT_EQ(::chmod(v.Path("pre/mode").c_str(), 0600), 0); },
       {{chjournal::kAttributes, "pre/mode", "pre", "mode"}}},
      {"chown", [&] { mk("pre/owner"), remember("pre/owner"); },
       [&] { ASSERT_EQ(::chown(v.Path("pre/owner").c_str(), 65534, 65534), 0); },
       {{chjournal::kAttributes, "pre/owner", "pre", "owner"}}},
      {"times set", [&] { mk("pre/times"), remember("pre/times"); },
       [&] {
         // The first entry is the access time, the second the modification time. Both are
         // 1,000,000 seconds after the epoch, so they surely differ from those of the file just
         // made.
         const timespec t[2] = {{1000000, 0}, {1000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, v.Path("pre/times").c_str(), t, 0), 0);
       },
       {{chjournal::kAttributes, "pre/times", "pre", "times"}}},
      {"a hard link", [&] { mk("pre/linked"), remember("pre/linked"); },
       [&] { ASSERT_EQ(::link(v.Path("pre/linked").c_str(), v.Path("other/link2").c_str()), 0); },
       {{chjournal::kCreated, "pre/linked", "other", "link2"}}},
      {"an extended attribute", [&] { mk("pre/xattr"), remember("pre/xattr"); },
       [&] { ASSERT_EQ(::setxattr(v.Path("pre/xattr").c_str(), "user.test", "1", 1, 0), 0) << std::strerror(errno); },
       {{chjournal::kAttributes, "pre/xattr", "pre", "xattr"}}},
      {"an ACL", [&] { mk("pre/acl"), remember("pre/acl"); },
       [&] {
         // The POSIX ACL user::rw- user:65534:r-- group::r-- mask::r-- other::r-- in the kernel's layout.
         struct entry {
           // Each entry takes 2 + 2 + 4 = 8 bytes with no padding, so acl is 4 + 5 * 8 = 44 bytes
           // and can be handed to setxattr as it stands.
           uint16_t tag, perm;
           uint32_t id;
         };
         struct {
           uint32_t version = 2;
           // In the order of the text above: {0x02, 4, 65534} is user:65534:r--. Entries that name
           // no user carry ~0u as their id. The kernel checks the order of the entries, so keep
           // it. The named user makes this a real ACL; without one it would say no more than the
           // mode bits.
           entry e[5] = {{0x01, 6, ~0u}, {0x02, 4, 65534}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}};
         } acl;
         ASSERT_EQ(::setxattr(v.Path("pre/acl").c_str(), "system.posix_acl_access", &acl, sizeof acl, 0), 0)
             << std::strerror(errno);
       },
       {{chjournal::kAttributes, "pre/acl", "pre", "acl"}}},
      {"a symbolic link", [] {},
       [&] {
         // The link points nowhere, so remember() succeeds only if the identity is taken of the
         // link itself and not of its target.
         ASSERT_EQ(::symlink("target", v.Path("pre/sym").c_str()), 0);
         remember("pre/sym");
       },
       {{chjournal::kCreated, "pre/sym", "pre", "sym"}}},
      {"an untouched file", [&] { mk("pre/untouched"), remember("pre/untouched"); }, [] {}, {}, {"pre/untouched"}},
  };

  // Both folders must exist before the preparations below put files in them, and their identities
  // are the parents the expectations compare with.
  mkdir("pre");
  mkdir("other");
  remember("pre");
  remember("other");
  for (const auto& c : cases) c.before();
  ASSERT_FALSE(HasFatalFailure());
  Recorder rec;
  // Started after the preparations, so the files they create do not show up as changes, and "an
  // untouched file" can expect no record at all.
  START_OR_SKIP(rec, argsFor(v, v.Root()));
  for (const auto& c : cases) {
    c.change();
    ASSERT_FALSE(HasFatalFailure()) << c.what;
  }
  const auto records = syncedRecords(v, folderOf(v, v.Root()));

  for (const auto& c : cases) {
    for (const Expect& e : c.expect) {
      // All the bits asked for must be set but others may be too, since the kernel can merge
      // several events on one object into one. For a moved folder both kRenamedFrom and kFolder
      // are required.
      const bool found = std::any_of(records.begin(), records.end(), [&](const Record& r) {
        return (r.Mask & e.bit) == e.bit && r.Object.Identity() == id(e.object) &&
               r.Parent.Identity() == id(e.parent) && r.Name == e.name;
      });
      EXPECT_TRUE(found) << c.what << ": no record with bits " << e.bit << " for " << e.object << " as " << e.parent
                         << "/" << e.name;
    }
    for (const auto& key : c.silent) {
      for (const auto& r : records) {
        EXPECT_FALSE(r.Object.Identity() == id(key)) << c.what << ": a record names " << key << " as " << r.Name;
      }
    }
  }

  // Every record names a place that, where it still exists, holds the object the record names.
  chjournal::Fd mountFd(::open(v.Mount().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Handles are opened relative to a descriptor on the file system they belong to, which is what
  // this one is for.
  ASSERT_TRUE(mountFd.valid());
  int resolved = 0;
  for (const auto& r : records) {
    EXPECT_FALSE(r.Object.Empty()) << r.Name;
    EXPECT_NE(r.TimeNs, 0) << r.Name;
    if (r.Parent.Empty() || r.Name.empty()) continue;
    auto parent = chjournal::OpenHandle(mountFd.get(), r.Parent, O_PATH | O_DIRECTORY);
    // Every parent named in a record must still exist, which holds because no case deletes a
    // folder in which something was changed while the recorder ran. A new case that does so would
    // fail here.
    ASSERT_TRUE(parent.ok()) << r.Name << ": " << parent.error().message();
    auto now = chjournal::IdentityAt(parent->get(), r.Name);
    if (!now.ok()) continue;  // deleted or renamed away since
    // After the case-only rename, "Case" no longer resolves and is passed over, while "CASE" must
    // lead to the same file as before.
    EXPECT_EQ(*now, r.Object.Identity()) << r.Name;
    resolved++;
  }
  // Keeps the loop from passing without having compared anything. Sixteen of the names the cases
  // and the marker leave behind still exist, from "created" to the marker itself, so more than ten
  // must resolve.
  EXPECT_GT(resolved, 10);
  EXPECT_EQ(rec.Stop(), 0) << rec.Stderr();
}

TEST(RecorderE2E, EveryStartGivesANewIdentity) {
  // Ends a recorder in three ways and starts another on the same journal. The new identity has to
  // come with every start, and its reason has to tell a clean end from a kill.
  struct Case {
    const char* what;
    int signal;
    int code;            // of the stopped recorder
    const char* before;  // what the new identity's reason says of the old journal
  };
  // The volume is made anew for each case, so the first recorder always finds no journal yet, as
  // its reason is checked to say. SIGKILL cannot be caught, and the expected code for it is 128 +
  // 9 = 137.
  for (const Case& c : {Case{"stopped cleanly", SIGTERM, 0, "the journal was closed cleanly"},
                        Case{"interrupted", SIGINT, 0, "the journal was closed cleanly"},
                        Case{"killed", SIGKILL, 128 + SIGKILL, "the journal was not closed cleanly"}}) {
    Volume v;
    SKIP_UNLESS_MOUNTED(v);
    const std::string folder = folderOf(v, v.Root());
    Recorder first;
    START_OR_SKIP(first, argsFor(v, v.Root()));
    writeFile(v.Path("f"), "x");
    syncedRecords(v, folder);
    const chjournal::State was = stateOf(folder);
    EXPECT_TRUE(was.Live) << c.what << ": " << was.Reason;
    EXPECT_NE(was.ID, 0u);
    EXPECT_NE(was.Renewal.find("the change recorder started; before: no journal yet"), std::string::npos)
        << was.Renewal;
    first.Signal(c.signal);
    EXPECT_EQ(first.Wait(), c.code) << c.what << ": " << first.Stderr();
    const chjournal::State stopped = stateOf(folder);
    EXPECT_FALSE(stopped.Live) << c.what;
    // Stopping does not change the identity; the next start does. Until then the journal is merely
    // not live.
    EXPECT_EQ(stopped.ID, was.ID) << c.what;
    // Expected for the killed recorder too, which had no chance to write anything at its end: a
    // reader has to find out by itself that nobody is recording.
    EXPECT_NE(stopped.Reason.find("not running"), std::string::npos) << c.what << ": " << stopped.Reason;

    Recorder second;
    START_OR_SKIP(second, argsFor(v, v.Root()));
    const chjournal::State now = stateOf(folder);
    EXPECT_TRUE(now.Live) << c.what;
    EXPECT_NE(now.ID, was.ID) << c.what;
    // If the old journal ended with Next at 500, the new one may start at 500 or later but never
    // below, so a position saved under the old identity cannot be mistaken for one of the new.
    EXPECT_GE(now.First, was.Next) << c.what << ": sequences only grow";
    EXPECT_NE(now.Renewal.find(c.before), std::string::npos) << c.what << ": " << now.Renewal;
    // The old identity's records are gone, and a reader of it is told so.
    EXPECT_TRUE(allRecords(folder).empty()) << c.what;
    EXPECT_EQ(second.Stop(), 0) << second.Stderr();
  }
}

TEST(RecorderE2E, QueueOverflowGivesANewIdentity) {
  // Each file of the flood takes an inode, so the volume gets an explicit limit of 200000, well
  // above the 16484 files made with the default queue length.
  Volume v("size=256m,nr_inodes=200000");
  SKIP_UNLESS_MOUNTED(v);
  const std::string folder = folderOf(v, v.Root());
  Recorder rec;
  START_OR_SKIP(rec, argsFor(v, v.Root()));
  const uint64_t before = stateOf(folder).ID;
  int queue = 16384;
  // Replaces the value above by this machine's setting. Where the file cannot be opened, the
  // failed stream leaves queue at 16384.
  std::ifstream("/proc/sys/fs/fanotify/max_queued_events") >> queue;
  // While the recorder sleeps, more changes than the kernel's queue holds (each a distinct name, so none merge).
  rec.Signal(SIGSTOP);
  ASSERT_EQ(::mkdir(v.Path("flood").c_str(), 0755), 0);
  // With a queue of 16384 this creates 16484 files. The stopped recorder takes nothing out
  // meanwhile, so the queue must overflow.
  for (int i = 0; i < queue + 100; i++) {
    const int fd = ::open(v.Path("flood/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Only now can the recorder read the queue and find the overflow in it, so the identity cannot
  // change before this line.
  rec.Signal(SIGCONT);
  ASSERT_TRUE(Eventually([&] { return stateOf(folder).ID != before; })) << rec.Stderr();
  const chjournal::State now = stateOf(folder);
  EXPECT_TRUE(now.Live);
  EXPECT_EQ(now.Renewal, "the kernel's event queue overflowed");
  // It goes on journaling under the new identity.
  const auto records = syncedRecords(v, folder);
  EXPECT_FALSE(records.empty());
  EXPECT_EQ(rec.Stop(), 0) << rec.Stderr();
}

TEST(RecorderE2E, RemountGivesANewIdentity) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  const std::string folder = folderOf(v, v.Root());
  Recorder rec;
  START_OR_SKIP(rec, argsFor(v, v.Root()));
  struct Step {
    const char* options;
    unsigned long flags;
    const char* change;
  };
  // Each step differs from the state before it in one thing: the size goes from 64m to 32m, then
  // the mount turns read-only, then writable again. So the reason must name just that change. The
  // writable step has to be last, because syncedRecords below creates a file.
  for (const Step& s : {Step{"size=32m", 0, "size="}, Step{"size=32m", MS_RDONLY, "ro"}, Step{"size=32m", 0, "rw"}}) {
    // Read again in every step, since each remount has to change the identity left by the one
    // before.
    const uint64_t before = stateOf(folder).ID;
    ASSERT_EQ(::mount("quillon-test", v.Mount().c_str(), nullptr, MS_REMOUNT | s.flags, s.options), 0)
        << std::strerror(errno);
    ASSERT_TRUE(Eventually([&] { return stateOf(folder).ID != before; })) << s.change << ": " << rec.Stderr();
    const chjournal::State now = stateOf(folder);
    EXPECT_TRUE(now.Live);
    EXPECT_NE(now.Renewal.find("remounted"), std::string::npos) << now.Renewal;
    EXPECT_NE(now.Renewal.find(s.change), std::string::npos) << now.Renewal;
  }
  syncedRecords(v, folder);
  EXPECT_EQ(rec.Stop(), 0) << rec.Stderr();
}

TEST(RecorderE2E, UnmountEndsTheJournal) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  const std::string folder = folderOf(v, v.Root());
  Recorder rec;
  START_OR_SKIP(rec, argsFor(v, v.Root()));
  const uint64_t before = stateOf(folder).ID;
  // Takes the file system from under the running recorder, which must end by itself: nothing
  // signals it before Wait().
  v.Unmount();
  EXPECT_EQ(rec.Wait(), 1) << rec.Stderr();
  EXPECT_NE(rec.Stderr().find("was unmounted"), std::string::npos) << rec.Stderr();
  const chjournal::State now = stateOf(folder);
  // Two separate facts: the identity is renewed, so nobody goes on from the old one, and the
  // journal is not live, as its recorder has ended. Renewal explains the first and Reason the
  // second.
  EXPECT_NE(now.ID, before);
  EXPECT_FALSE(now.Live);
  EXPECT_EQ(now.Renewal, "the file system was unmounted");
  EXPECT_EQ(now.Reason, "the change recorder is not running");

  // Started again on the folder, which is no mount point now: it says so and ends.
  Recorder again;
  // The folder outlives the mount, so the path exists but is an ordinary folder. START_OR_SKIP is
  // not used because here the error text is the expected result.
  EXPECT_NE(again.Start(argsFor(v, v.Root())).find("is not a mount point"), std::string::npos);
}

TEST(RecorderE2E, AJournalWriteErrorGivesANewIdentity) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  Volume journalFs("size=1m");  // the journal on a file system of its own, which the test fills
  SKIP_UNLESS_MOUNTED(journalFs);
  const std::string root = journalFs.Path("journal");
  const std::string folder = folderOf(v, root);
  Recorder rec;
  START_OR_SKIP(rec, argsFor(v, root));
  const uint64_t before = stateOf(folder).ID;
  struct statvfs sv;
  ASSERT_EQ(::statvfs(journalFs.Mount().c_str(), &sv), 0);
  // The bytes still free after the recorder has set up its journal, so what the journal already
  // takes is not counted.
  const uint64_t room = static_cast<uint64_t>(sv.f_bavail) * sv.f_bsize;
  // The loop below subtracts 48 KiB from this unsigned number; with less room than that it would
  // wrap around to a huge count.
  ASSERT_GT(room, 64u << 10);
  {
    std::ofstream filler(journalFs.Path("filler"), std::ios::binary);
    const std::string block(4096, 'f');
    // Leaves about 48 KiB. With 1044480 bytes free, for example, (1044480 - 49152) / 4096 = 243
    // blocks are written. The surrounding braces close the file, and so flush it, before the
    // changes start.
    for (uint64_t i = 0; i < (room - (48 << 10)) / 4096; i++) filler << block;
  }
  // More records than the 48 KiB left: writing them fails, and the recorder renews the journal, making room
  // by deleting the abandoned identity's segments. Meanwhile the test reads the state file alone: a reader
  // holding a deleted segment open would keep its room taken.
  const std::string longName(150, 'n');
  // The names alone, of 151 to 153 bytes, come to 61090 bytes, more than the 49152 left. As they
  // are all different, no two files can share a record.
  for (int i = 0; i < 400; i++) writeFile(v.Path(longName + std::to_string(i)), "");
  auto state = [&] {
    std::ifstream in(folder + "/state", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto st = chjournal::DecodeState(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // A state that cannot be read or decoded at this moment counts as a default one, so the
    // polling below tries again instead of failing.
    return st.ok() ? *st : chjournal::StateFile();
  };
  // Both are required: a new identity, and a reason that begins with the write error. rfind with
  // position 0 matches at the start of the text only.
  ASSERT_TRUE(Eventually([&] { return state().ID != before && state().Reason.rfind("journal write error: ", 0) == 0; }))
      << state().Reason << "\n" << rec.Stderr();
  EXPECT_NE(state().Reason.find("No space left on device"), std::string::npos) << state().Reason;
  EXPECT_TRUE(rec.Running()) << rec.Stderr();
  // With room again, it goes on under its new identity.
  ASSERT_EQ(::unlink(journalFs.Path("filler").c_str()), 0);
  // Opens the segments again, which does no harm now that the filler is gone. The marker reaching
  // the journal proves that writing works again.
  syncedRecords(v, folder);
  EXPECT_EQ(rec.Stop(), 0) << rec.Stderr();
}

TEST(RecorderE2E, TrimmingMovesFirstUp) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  const std::string folder = folderOf(v, v.Root());
  Recorder rec;
  // 64K is the smallest size the recorder accepts, as RefusalsAreClear checks, so little traffic
  // is needed to force trimming.
  START_OR_SKIP(rec, argsFor(v, v.Root(), {"--max-size", "64K"}));
  const chjournal::State start = stateOf(folder);
  // About 150 KiB of records: each create and delete of a long name gives two.
  const std::string longName(150, 'n');
  for (int i = 0; i < 500; i++) {
    const std::string p = v.Path(longName + std::to_string(i));
    writeFile(p, "");
    ASSERT_EQ(::unlink(p.c_str()), 0);
  }
  syncedRecords(v, folder);
  auto r = chjournal::Reader::ForFolder(folder);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const chjournal::State now = (*r)->Current();
  // Trimming is no loss of continuity: the identity stays, and a reader learns of it from First
  // alone.
  EXPECT_EQ(now.ID, start.ID);
  EXPECT_GT(now.First, start.First);
  // Sequence numbers advance with the size of the records and not by one each: at 150 bytes and
  // more per name, 32768 records could not fit in 64 KiB. The lower bound catches a recorder that
  // throws away too much.
  EXPECT_GT(now.Next - now.First, 32u << 10) << "about the size asked for is kept";
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // Counts the segments only; the other files in the folder are not part of the size limit
    // checked here.
    if (chjournal::ParseSegmentName(e.path().filename().string())) total += e.file_size();
  }
  EXPECT_LE(total, 64u << 10);

  std::vector<Record> out;
  // A position that has been trimmed away must give an error of its own kind. Silently going on
  // from the first record kept would hide the gap from the reader.
  auto trimmed = (*r)->Read(start.First, 1 << 20, out);
  ASSERT_FALSE(trimmed.ok());
  EXPECT_EQ(chjournal::ReadErrorOf(trimmed.error()), chjournal::ReadError::kTrimmed) << trimmed.error().message();
  auto kept = (*r)->Read(now.First, 1 << 20, out);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(rec.Stop(), 0) << rec.Stderr();
}

TEST(RecorderE2E, ItsOwnJournalOnTheWatchedFileSystemGivesNoRecords) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  // The journal on the watched tmpfs, small, so that segments are made, filled and deleted, and the state is
  // replaced, while the recorder watches.
  const std::string root = v.Path("var/journal");
  // Made before the recorder starts, so that creating var and journal is not among the changes it
  // sees.
  std::filesystem::create_directories(root);
  const std::string folder = folderOf(v, root);
  Recorder rec;
  START_OR_SKIP(rec, argsFor(v, root, {"--max-size", "64K"}));
  const uint64_t first = stateOf(folder).First;
  ASSERT_EQ(::mkdir(v.Path("data").c_str(), 0755), 0);
  // At least 1500 records of 104 bytes however the kernel merges events: more than the journal keeps.
  for (int i = 0; i < 1500; i++) writeFile(v.Path("data/file-with-a-longer-name-" + std::to_string(i)), "x");
  const auto records = syncedRecords(v, folder);
  // This and the next check prove that the recorder did write and delete files on the watched
  // tmpfs. Without them, finding no such records below would prove nothing.
  EXPECT_GT(stateOf(folder).First, first) << "the journal was trimmed meanwhile";
  EXPECT_TRUE(std::filesystem::exists(folder + "/tail")) << "the tail note was written meanwhile";

  const fs::Inode journalFolder = idOf(folder);
  const fs::Inode rootFolder = idOf(root);
  for (const auto& r : records) {
    EXPECT_FALSE(r.Parent.Identity() == journalFolder) << "a record in the journal folder: " << r.Name;
    EXPECT_FALSE(r.Object.Identity() == journalFolder);
    EXPECT_FALSE(r.Parent.Identity() == rootFolder) << r.Name;
    // Neither the data files nor the marker contain these words, so a match can only come from the
    // journal's own files. It also catches a record whose parent is some other folder.
    EXPECT_TRUE(r.Name.find(".seg") == std::string::npos && r.Name.find("state") == std::string::npos &&
                r.Name != "tail")
        << r.Name;
    // Records without a parent name objects of the data folder only.
    if (r.Parent.Empty()) ADD_FAILURE() << "a record of an object by itself, mask " << r.Mask;
  }
  EXPECT_EQ(rec.Stop(), 0) << rec.Stderr();
}

TEST(RecorderE2E, ATornTailIsIgnored) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  const std::string folder = folderOf(v, v.Root());
  Recorder rec;
  START_OR_SKIP(rec, argsFor(v, v.Root()));
  for (int i = 0; i < 20; i++) writeFile(v.Path("f" + std::to_string(i)), "x");
  const auto records = syncedRecords(v, folder);
  // Leaves at least one whole record after the last is torn, so the comparison at the end is not
  // between two empty lists.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(rec.Stop(), 0) << rec.Stderr();

  std::string last;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // Takes the greatest path as the newest segment, which relies on segment names sorting in the
    // order of their sequences.
    if (chjournal::ParseSegmentName(e.path().filename().string())) last = std::max(last, e.path().string());
  }
  ASSERT_FALSE(last.empty());
  const uint64_t size = std::filesystem::file_size(last);
  // Cuts the last record in half: one of 104 bytes loses 52, so its start is still there but its
  // end is not. The recorder was stopped first, so nobody writes to the file meanwhile.
  std::filesystem::resize_file(last, size - chjournal::EncodedSize(records.back()) / 2);
  auto r = chjournal::Reader::ForFolder(folder);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The journal must end where the torn record began, so that record's own sequence is the next
  // one. All the records before it must still read back unchanged.
  EXPECT_EQ((*r)->Current().Next, records.back().Seq);
  EXPECT_EQ(allRecords(folder), std::vector<Record>(records.begin(), records.end() - 1));
}

TEST(RecorderE2E, RefusalsAreClear) {
  Volume v;
  SKIP_UNLESS_MOUNTED(v);
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> args;  // prepared by the case; the program's arguments
    std::vector<std::string> prefix;                 // run through this program (setpriv) when not empty
    int code;
    const char* message;
  };
  Recorder holder;
  // Serves two purposes: it keeps the journal occupied for the "in use" case, and it skips the
  // test where no recorder can run, since there each case would fail for the wrong reason.
  START_OR_SKIP(holder, argsFor(v, v.Root()));
  // An overlay file system: without nfs_export it has no handles, with it they take 36 bytes or more.
  const std::string lower = v.Path("ov/lower"), upper = v.Path("ov/upper"), work = v.Path("ov/work");
  for (const auto& d : {lower, upper, work, v.Tmp("ov1"), v.Tmp("ov2")}) std::filesystem::create_directories(d);
  const std::string ovOptions = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  // A failed mount is no test failure: the case that needs it is left out below, and a message at
  // the end says so.
  const bool ov1 = ::mount("overlay", v.Tmp("ov1").c_str(), "overlay", 0, ovOptions.c_str()) == 0;
  // Gets upper and work folders of its own, because two mounted overlays must not share them; the
  // lower folder is only read and can be shared.
  const std::string ovOptions2 = "lowerdir=" + lower + ",upperdir=" + v.Path("ov/upper2") + ",workdir=" +
                                 v.Path("ov/work2") + ",index=on,nfs_export=on";
  std::filesystem::create_directories(v.Path("ov/upper2"));
  std::filesystem::create_directories(v.Path("ov/work2"));
  const bool ov2 = ::mount("overlay", v.Tmp("ov2").c_str(), "overlay", 0, ovOptions2.c_str()) == 0;

  // Code 2 stands for refusals that trying again will not change, and for a wrong command line;
  // code 1 for conditions that may pass, such as a journal in use or a folder not mounted yet.
  std::vector<Case> cases = {
      {"a wrong command line", [&] { return std::vector<std::string>{"--mount", v.Mount(), "--max-size", "1"}; }, {},
       2, "at least 65536"},
      {"no mount point", [&] { return std::vector<std::string>{"--mount", v.Path("ov")}; }, {}, 1,
       "is not a mount point"},
      {"a journal in use", [&] { return argsFor(v, v.Root()); }, {}, 1, "in use by another change recorder"},
      {"no privileges", [&] { return argsFor(v, v.Tmp("journal-unprivileged")); },
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
        "--bounding-set=-all", "--"},
       2, "needs root (CAP_SYS_ADMIN)"},
  };
  if (ov1) {
    cases.push_back({"a file system without file handles",
                     [&] { return std::vector<std::string>{"--mount", v.Tmp("ov1"), "--journal-root", v.Tmp("j1")}; },
                     {}, 2, "has no file handles"});
  }
  if (ov2) {
    cases.push_back({"file handles longer than 16 bytes",
                     [&] { return std::vector<std::string>{"--mount", v.Tmp("ov2"), "--journal-root", v.Tmp("j2")}; },
                     {}, 2, "a change journal identity holds at most 16"});
  }
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.prefix;
    // The program comes after the prefix, so setpriv receives its own options up to "--" and then
    // runs the recorder, with its arguments, as user 65534 without capabilities.
    argv.push_back(RECORDER_BIN);
    const auto a = c.args();
    argv.insert(argv.end(), a.begin(), a.end());
    if (!c.prefix.empty() && !std::filesystem::exists(c.prefix[0])) {
      std::cout << "not run, no " << c.prefix[0] << ": " << c.what << "\n";
      continue;
    }
    // Waits for the program to end, so only cases in which the recorder stops by itself belong in
    // this table.
    const testutil::ProcessResult res = testutil::RunProcess(argv);
    EXPECT_EQ(res.exitCode, c.code) << c.what << ": " << res.err;
    EXPECT_NE(res.err.find(c.message), std::string::npos) << c.what << ": " << res.err;
  }
  // The layers of the overlays lie on v's tmpfs and their mount points in its temporary folder, so
  // they are detached here, before v is destroyed.
  if (ov1) ::umount2(v.Tmp("ov1").c_str(), MNT_DETACH);
  if (ov2) ::umount2(v.Tmp("ov2").c_str(), MNT_DETACH);
  if (!ov1 || !ov2) std::cout << "overlay cases not run: cannot mount an overlay here\n";
  // The holder must have come through the attempts on its journal unharmed and still close it
  // cleanly.
  EXPECT_EQ(holder.Stop(), 0) << holder.Stderr();
}

}  // namespace
}  // namespace quillon
