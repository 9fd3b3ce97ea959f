#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/tempdir.h"
#include "pkg/fs/winfs/handleid_posix.h"
#include "pkg/fs/winfs/listing_posix.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/testutil/deeptree.h"
#include "pkg/winapi/posixsd.h"
#include "pkg/winapi/winapi.h"

namespace quillon::winfs {
namespace {

struct fixture {
  base::TempDir tmp{"winfs"};
  WinFS wfs;

  std::string write(const std::string& rel, const std::string& body = "x", mode_t mode = 0644) {
    const std::string p = tmp.sub(rel);
    std::ofstream(p) << body;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string mkdir(const std::string& rel, mode_t mode = 0755) {
    const std::string p = tmp.sub(rel);
    EXPECT_EQ(::mkdir(p.c_str(), mode), 0);
    return p;
  }

  std::map<std::string, fs::DirEntryPtr> list(const std::string& path) {
    auto d = wfs.OpenDir(path);
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d.ok()) return {};
    auto l = (*d)->ReadDir();
    EXPECT_TRUE(l.ok()) << l.error().message();
    EXPECT_TRUE((*d)->Close().ok());
    std::map<std::string, fs::DirEntryPtr> out;
    if (l.ok()) {
      for (const auto& e : l->Entries()) out[e->Name()] = e;
    }
    return out;
  }
};

// Capabilities are per thread; the child of a death test is a fresh single-threaded process.
void dropAllCapabilities() {
  cap_t none = cap_init();
  if (none == nullptr || cap_set_proc(none) != 0) std::_Exit(3);
  cap_free(none);
}

TEST(PosixFS, ListingModesComeFromTheEntryType) {
  fixture f;
  f.write("file");
  f.mkdir("dir");
  ASSERT_EQ(::symlink("file", f.tmp.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", f.tmp.sub("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(f.tmp.sub("fifo").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sp = f.tmp.sub("sock");
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  auto entries = f.list(f.tmp.str());
  const std::map<std::string, fs::EntryMode> want = {
      {"file", 0},           {"dir", fs::ModeDir},        {"link", fs::ModeSymlink},
      {"dangling", fs::ModeSymlink}, {"fifo", fs::ModeNamedPipe}, {"sock", fs::ModeSocket},
  };
  ASSERT_EQ(entries.size(), want.size()) << "no . or ..";
  for (const auto& [name, mode] : want) {
    ASSERT_TRUE(entries.count(name)) << name;
    EXPECT_EQ(entries[name]->Mode(), mode) << name;
    EXPECT_EQ(entries[name]->Path(), f.tmp.sub(name));
  }

  auto empty = f.list(f.tmp.sub("dir"));
  EXPECT_TRUE(empty.empty());
}

TEST(PosixFS, LstatModesAttributesAndTimes) {
  fixture f;
  f.write("file", "hello", 0640);
  f.write("ro", "x", 0444);
  f.write(".hidden", "x", 0600);
  f.mkdir("dir", 0750);
  ASSERT_EQ(::symlink("dir", f.tmp.sub("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(f.tmp.sub("fifo").c_str(), 0600), 0);
  struct timespec times[2] = {{5, 0}, {1614834367, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.tmp.sub("file").c_str(), times, 0), 0);

  struct Case {
    std::string name;
    fs::EntryMode mode;
    int type;
    uint32_t attrs;
  } cases[] = {
      {"file", 0640, tarselstat::FileType, 0x20},
      {"ro", 0444, tarselstat::FileType, 0x21},
      {".hidden", 0600, tarselstat::FileType, 0x22},
      {"dir", fs::ModeDir | 0750, tarselstat::DirType, 0x10},
      {"link", fs::ModeSymlink | 0777, tarselstat::LinkType, 0x400},
      {"fifo", fs::ModeNamedPipe | 0600, tarselstat::PipeType, 0},
  };
  for (const auto& c : cases) {
    auto st = f.wfs.Lstat(f.tmp.sub(c.name));
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    struct stat raw;
    ASSERT_EQ(::lstat(f.tmp.sub(c.name).c_str(), &raw), 0);
    EXPECT_EQ((*st)->Name(), c.name);
    EXPECT_EQ((*st)->Mode(), c.mode) << c.name;
    EXPECT_EQ((*st)->SystemMode(), raw.st_mode) << c.name;
    EXPECT_EQ((*st)->Type(), c.type) << c.name;
    EXPECT_EQ((*st)->IsDir(), c.type == tarselstat::DirType) << c.name;
    EXPECT_EQ(f.wfs.MDAttr(**st), c.attrs) << c.name;
    std::string acl;
    tarselstat::BufferWriter w(acl);
    ASSERT_TRUE((*st)->ACL()->Marshal(w).ok());
    EXPECT_EQ(acl.substr(acl.size() - 2), ",7");
  }
  auto file = f.wfs.Lstat(f.tmp.sub("file"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->Size(), 5);
  EXPECT_EQ((*file)->ModTime().time_since_epoch().count(), 16148343671234567) << "100 ns resolution";
  EXPECT_EQ((*f.wfs.Lstat(f.tmp.sub("dir")))->Size(), 0) << "folders have no size, as on Windows";
}

TEST(PosixFS, EntriesOutliveTheirDirectoryAndCloseOnce) {
  fixture f;
  f.mkdir("d");
  f.write("d/inner", "abc");
  auto d = f.wfs.OpenDir(f.tmp.str());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->Path(), f.tmp.str());
  auto l = (*d)->ReadDir();
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->Len(), 1u);
  EXPECT_TRUE((*d)->Close().ok());
  EXPECT_EQ((*d)->Close().kind(), base::ErrorKind::kClosed);
  EXPECT_FALSE((*d)->ReadDir().ok());

  const fs::DirEntryPtr e = l->At(0);
  auto sub = e->OpenDir();
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ((*sub)->Path(), f.tmp.sub("d"));
  auto inner = (*sub)->ReadDir();
  ASSERT_TRUE(inner.ok());
  ASSERT_EQ(inner->Len(), 1u);
  auto st = inner->At(0)->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->Size(), 3);
  // Closing is left to the destructor here: the handle must still be released.
}

size_t openDescriptors() {
  size_t n = 0;
  auto d = WinFS().OpenDir("/proc/self/fd");
  if (d.ok()) {
    if (auto l = (*d)->ReadDir(); l.ok()) n = l->Len();
  }
  return n;
}

TEST(PosixFS, FolderHandleIsReleasedWithItsLastEntry) {
  fixture f;
  f.write("a");
  const size_t before = openDescriptors();
  {
    fs::DirEntryList l;
    {
      auto d = f.wfs.OpenDir(f.tmp.str());
      ASSERT_TRUE(d.ok());
      auto r = (*d)->ReadDir();
      ASSERT_TRUE(r.ok());
      l = std::move(r).value();
      EXPECT_TRUE((*d)->Close().ok());
    }
    EXPECT_EQ(openDescriptors(), before + 1) << "listed entries still look themselves up in the folder";
    EXPECT_TRUE(l.At(0)->Stat().ok());
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PosixFS, NamesThatCannotBeServerPathsAreLeftOut) {
  fixture f;
  const std::string keep[] = {"with space", "new\nline", "\xC3\xA9t\xC3\xA9", std::string(255, 'n'), "tab\there"};
  for (const auto& n : keep) f.write(n);
  f.write("back\\slash");
  f.write("bad\xFF\xFE" "bytes");
  f.mkdir("bad\xC0" "dir");
  auto entries = f.list(f.tmp.str());
  EXPECT_EQ(entries.size(), std::size(keep));
  for (const auto& n : keep) {
    ASSERT_TRUE(entries.count(n)) << n;
    EXPECT_TRUE(entries[n]->Stat().ok());
  }
}

TEST(PosixFS, ReparsePointAndMountRules) {
  fixture f;
  f.write("file");
  f.mkdir("dir");
  ASSERT_EQ(::symlink("dir", f.tmp.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", f.tmp.sub("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {f.tmp.sub("file"), true},      {f.tmp.sub("dir"), true},  {f.tmp.sub("link"), false},
      {f.tmp.sub("dangling"), false}, {"/proc", false},
  };
  for (const auto& c : cases) {
    auto r = f.wfs.CheckReparsePointAllowed(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
    EXPECT_EQ(*r, c.allowed) << c.path;
  }
  // The listing answers only for regular files; links and folders (mount points) need the check.
  auto entries = f.list(f.tmp.str());
  EXPECT_TRUE(entries["file"]->ListingShowsNoReparsePoint());
  for (const char* n : {"dir", "link", "dangling"}) EXPECT_FALSE(entries[n]->ListingShowsNoReparsePoint()) << n;

  auto missing = f.wfs.CheckReparsePointAllowed(f.tmp.sub("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(f.wfs.IsExist(missing.error()));

  const std::string mnt = f.mkdir("mnt");
  if (::mount("quillon-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  auto r = f.wfs.CheckReparsePointAllowed(mnt);
  EXPECT_EQ(::umount(mnt.c_str()), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r) << "a folder with another file system mounted on it";
}

TEST(PosixFS, NotFoundIsNotAccessDenied) {
  fixture f;
  for (const std::string& p : {f.tmp.sub("missing"), f.tmp.sub("missing/below"), std::string()}) {
    auto st = f.wfs.Lstat(p);
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_FALSE(f.wfs.IsExist(st.error())) << p;
  }
  f.write("file");
  auto notDir = f.wfs.OpenDir(f.tmp.sub("file/x"));
  ASSERT_FALSE(notDir.ok());
  EXPECT_FALSE(f.wfs.IsExist(notDir.error())) << "ENOTDIR says the path does not exist";

  const std::string locked = f.mkdir("locked", 0000);
  f.mkdir("closed", 0700);
  f.write("closed/inside");
  ASSERT_EQ(::chmod(f.tmp.sub("closed").c_str(), 0600), 0);  // no search permission
  const std::string inside = f.tmp.sub("closed/inside");
  EXPECT_EXIT(
      {
        dropAllCapabilities();
        WinFS wfs;
        auto d = wfs.OpenDir(locked);
        if (d.ok() || !d.error().IsAccessDenied() || !wfs.IsExist(d.error())) std::_Exit(1);
        auto st = wfs.Lstat(inside);
        if (st.ok() || !st.error().IsAccessDenied() || !wfs.IsExist(st.error())) std::_Exit(2);
        auto r = wfs.CheckReparsePointAllowed(inside);
        if (r.ok() || !wfs.IsExist(r.error())) std::_Exit(3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The kernel's layout of a POSIX access ACL attribute: owner rw-, user 4321 r--, group r--, mask r--,
// others none. Written as raw bytes so that the deepest folder needs no path.
std::string rawAcl() {
  std::string out;
  auto put16 = [&](uint16_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(static_cast<uint16_t>(v)), put16(static_cast<uint16_t>(v >> 16)); };
  put32(2);
  const struct { uint16_t tag, perm; uint32_t id; } entries[] = {
      {0x01, 6, ~0u}, {0x02, 4, 4321}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  for (const auto& e : entries) put16(e.tag), put16(e.perm), put32(e.id);
  return out;
}

std::string aclText(const fs::StatPtr& st) {
  std::string acl;
  tarselstat::BufferWriter w(acl);
  EXPECT_TRUE(st->ACL()->Marshal(w).ok());
  return acl;
}

// Below a temporary folder, a folder deeper than PATH_MAX holding a file with a named-user ACL ("f"), a
// folder ("sub") and a link to it ("link").
struct deepFixture : fixture {
  testutil::DeepTree deep{tmp.str()};
  std::string bottom = deep.Path();

  deepFixture() {
    EXPECT_TRUE(deep.ok());
    EXPECT_GT(bottom.size(), static_cast<size_t>(PATH_MAX));
    EXPECT_TRUE(deep.WriteFile("f", "hello", 0640));
    const int fd = ::openat(deep.Fd(), "f", O_RDONLY | O_CLOEXEC);
    const std::string acl = rawAcl();
    EXPECT_EQ(::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(::mkdirat(deep.Fd(), "sub", 0750), 0);
    EXPECT_EQ(::symlinkat("sub", deep.Fd(), "link"), 0);
  }
  std::map<std::string, fs::DirEntryPtr> listBottom() { return list(bottom); }
};

constexpr char kNamedUserAce[] = "(A;;FR;;;S-1-22-1-4321)";

// Everything below the file set is reachable, whatever its depth: listed entries look themselves up relative
// to their folder, and calls by path reach the folder in pieces the kernel takes.
TEST(PosixFS, PathsBeyondPathMaxAreReachedInPieces) {
  deepFixture f;
  const std::string& bottom = f.bottom;

  auto st = f.wfs.Lstat(bottom + "/f");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ((*st)->Name(), "f");
  EXPECT_EQ((*st)->Size(), 5);
  EXPECT_EQ((*st)->Mode(), 0640u);
  const std::string acl = aclText(*st);
  EXPECT_NE(acl.find(kNamedUserAce), std::string::npos) << acl;
  auto folder = f.wfs.Lstat(bottom);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_TRUE((*folder)->IsDir());
  auto sd = winapi::GetNamedSecurityDescriptor(bottom + "/f");
  ASSERT_TRUE(sd.ok()) << sd.error().message();
  EXPECT_NE(sd->ToString()->find(kNamedUserAce), std::string::npos);
  EXPECT_TRUE(sd->Free().ok());

  const auto handle = HandleAt(f.deep.Fd(), "f");
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(f.wfs.GetInodeHelper(true, false)->GetInodeInfo(bottom + "/f"), IdentityOf(*handle));

  auto entries = f.listBottom();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["f"]->Path(), bottom + "/f");
  auto entrySt = entries["f"]->Stat();
  ASSERT_TRUE(entrySt.ok()) << entrySt.error().message();
  EXPECT_EQ(aclText(*entrySt), acl);
  auto sub = entries["sub"]->OpenDir();
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_TRUE((*sub)->ReadDir().ok());

  struct Case {
    std::string name;
    bool allowed;
  } cases[] = {{"f", true}, {"sub", true}, {"link", false}};
  for (const auto& c : cases) {
    auto byPath = f.wfs.CheckReparsePointAllowed(bottom + "/" + c.name);
    ASSERT_TRUE(byPath.ok()) << c.name << ": " << byPath.error().message();
    EXPECT_EQ(*byPath, c.allowed) << c.name;
    auto byEntry = entries[c.name]->CheckReparsePointAllowed(f.wfs);
    ASSERT_TRUE(byEntry.ok()) << c.name << ": " << byEntry.error().message();
    EXPECT_EQ(*byEntry, c.allowed) << c.name;
  }
  auto deepRoot = f.wfs.CheckReparsePointAllowed(bottom);
  ASSERT_TRUE(deepRoot.ok()) << deepRoot.error().message();
  EXPECT_TRUE(*deepRoot);

  // What is not there is still "not found", wherever on the way it is missing.
  std::string brokenOnTheWay = bottom;
  brokenOnTheWay[f.tmp.str().size() + 1] = 'q';
  for (const std::string& p : {bottom + "/missing", bottom + "/f/below", brokenOnTheWay + "/f"}) {
    auto l = f.wfs.Lstat(p);
    ASSERT_FALSE(l.ok()) << p;
    EXPECT_FALSE(f.wfs.IsExist(l.error())) << l.error().message();
    auto r = f.wfs.CheckReparsePointAllowed(p);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(f.wfs.IsExist(r.error())) << r.error().message();
    EXPECT_EQ(f.wfs.GetInodeHelper(true, false)->GetInodeInfo(p), fs::Inode(0, 0));
  }
  auto noDir = f.wfs.OpenDir(brokenOnTheWay);
  ASSERT_FALSE(noDir.ok());
  EXPECT_FALSE(f.wfs.IsExist(noDir.error()));

  // A file system mounted that deep is a mount point like any other (mounted through the folder's descriptor).
  ASSERT_EQ(::mkdirat(f.deep.Fd(), "mnt", 0755), 0);
  const std::string mnt = "/proc/self/fd/" + std::to_string(f.deep.Fd()) + "/mnt";
  if (::mount("quillon-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  auto byPath = f.wfs.CheckReparsePointAllowed(bottom + "/mnt");
  auto byEntry = f.listBottom()["mnt"]->CheckReparsePointAllowed(f.wfs);
  EXPECT_EQ(::umount(mnt.c_str()), 0);
  ASSERT_TRUE(byPath.ok() && byEntry.ok());
  EXPECT_FALSE(*byPath);
  EXPECT_FALSE(*byEntry);
}

// Makes getxattrat fail as a kernel without it does (or a container filter that predates it).
void refuseGetxattrat() {
  constexpr uint32_t kGetxattrat = 464;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kGetxattrat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::_Exit(90);
  }
}

// Without getxattrat the ACLs of entries too deep for their path are read through the open folder; without
// /proc as well they cannot be read, but they are never taken for gone.
TEST(PosixFS, DeepAclsWithoutGetxattrat) {
  deepFixture f;
  auto want = f.wfs.Lstat(f.bottom + "/f");
  ASSERT_TRUE(want.ok()) << want.error().message();
  const std::string acl = aclText(*want);
  ASSERT_NE(acl.find(kNamedUserAce), std::string::npos);
  auto entries = f.listBottom();
  const fs::DirEntryPtr entry = entries["f"];
  EXPECT_EXIT(
      {
        refuseGetxattrat();
        auto byPath = f.wfs.Lstat(f.bottom + "/f");
        if (!byPath.ok() || aclText(*byPath) != acl) std::_Exit(1);
        auto byEntry = entry->Stat();
        if (!byEntry.ok() || aclText(*byEntry) != acl) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        refuseGetxattrat();
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0) {
          std::_Exit(0);  // cannot hide /proc here: nothing to show
        }
        auto byPath = f.wfs.Lstat(f.bottom + "/f");
        if (byPath.ok() || !f.wfs.IsExist(byPath.error())) std::_Exit(1);
        auto byEntry = entry->Stat();
        if (byEntry.ok() || !f.wfs.IsExist(byEntry.error())) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

int examineFailing(int dirfd, const char* name, struct stat* st, int flags) {
  const std::string_view n(name);
  if (n == "denied") return errno = EACCES, -1;
  if (n == "broken") return errno = EIO, -1;
  if (n == "gone") return errno = ENOENT, -1;
  return ::fstatat(dirfd, name, st, flags);
}

// On a file system whose listing gives no entry types, an entry the listing cannot examine stays listed and
// its check answers with the error, so it is counted missed and never judged by a type nobody learnt.
TEST(PosixFS, UntypedEntriesThatCannotBeExaminedStayListed) {
  fixture f;
  for (const char* n : {"file", "denied", "broken", "gone"}) f.write(n);
  f.mkdir("dir");
  ASSERT_EQ(::symlink("dir", f.tmp.sub("link").c_str()), 0);
  std::map<std::string, fs::DirEntryPtr> entries;
  {
    ListingStatOverride untyped(examineFailing);
    entries = f.list(f.tmp.str());
  }
  EXPECT_EQ(entries.count("gone"), 0u) << "vanished between the listing and its stat";
  ASSERT_EQ(entries.size(), 5u);
  const std::map<std::string, fs::EntryMode> typed = {{"file", 0}, {"dir", fs::ModeDir}, {"link", fs::ModeSymlink}};
  for (const auto& [name, mode] : typed) EXPECT_EQ(entries[name]->Mode(), mode) << name;
  EXPECT_TRUE(entries["file"]->ListingShowsNoReparsePoint());

  const std::map<std::string, base::ErrorKind> unexamined = {{"denied", base::ErrorKind::kAccessDenied},
                                                             {"broken", base::ErrorKind::kIO}};
  for (const auto& [name, kind] : unexamined) {
    EXPECT_FALSE(entries[name]->ListingShowsNoReparsePoint()) << name;
    auto r = entries[name]->CheckReparsePointAllowed(f.wfs);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), kind) << name;
    EXPECT_TRUE(f.wfs.IsExist(r.error())) << name;
  }

  EXPECT_EQ(f.list(f.tmp.str()).size(), 6u) << "the real listing again once the override is gone";
}

// Entries whose owner, group, mode or ACL attributes differ in one point only, and twins that differ in
// nothing, stat-ed in turns (more kinds than the cache holds, so that some are dropped and made again): each
// text is the one built afresh for the entry, and only entries with the same inputs share a text.
TEST(PosixFS, SecurityTextIsSharedOnlyByEntriesWithTheSameInputs) {
  fixture f;
  const bool root = ::geteuid() == 0;  // owners and groups of others can be given only by root
  const std::string acl = rawAcl();
  auto setAcl = [&](const std::string& path, const char* attr) {
    EXPECT_EQ(::lsetxattr(path.c_str(), attr, acl.data(), acl.size(), 0), 0) << path << ": " << std::strerror(errno);
  };
  auto chown = [&](const std::string& path, uid_t uid, gid_t gid) {
    EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
  };
  std::vector<std::string> names = {"f1", "f2", "mode", "setuid", "acl1", "acl2", "d1", "d2", "ddefault", "link"};
  f.write("f1", "x", 0644);
  f.write("f2", "other content", 0644);
  f.write("mode", "x", 0600);
  f.write("setuid", "x", 04644);
  setAcl(f.write("acl1", "x", 0640), "system.posix_acl_access");
  setAcl(f.write("acl2", "x", 0640), "system.posix_acl_access");
  f.mkdir("d1", 0755);
  f.mkdir("d2", 0755);
  setAcl(f.mkdir("ddefault", 0755), "system.posix_acl_default");
  ASSERT_EQ(::symlink("f1", f.tmp.sub("link").c_str()), 0);
  if (root) {
    chown(f.write("owner", "x", 0644), 4321, ::getgid());
    chown(f.write("group", "x", 0644), ::getuid(), 8765);
    // The same ACL attribute as acl1 and acl2 under another owner, and a link with another owner.
    const std::string aclOwner = f.write("aclowner", "x", 0640);
    setAcl(aclOwner, "system.posix_acl_access");
    chown(aclOwner, 4321, ::getgid());
    ASSERT_EQ(::symlink("f1", f.tmp.sub("linkowner").c_str()), 0);
    chown(f.tmp.sub("linkowner"), 4321, ::getgid());
    names.insert(names.end(), {"owner", "group", "aclowner", "linkowner"});
  }

  // The text of each entry built afresh, and the ACL object each stat record holds.
  std::map<std::string, std::string> want;
  for (const auto& n : names) {
    struct stat st;
    ASSERT_EQ(::lstat(f.tmp.sub(n).c_str(), &st), 0) << n;
    auto text = winapi::PosixSecurityText(f.tmp.sub(n), st.st_uid, st.st_gid, st.st_mode);
    ASSERT_TRUE(text.ok()) << n << ": " << text.error().message();
    want[n] = *text + ",7";
  }
  ASSERT_NE(want["f1"], want["setuid"]);
  ASSERT_NE(want["acl1"], want["f1"]);
  ASSERT_NE(want["d1"], want["ddefault"]);
  if (root) {
    ASSERT_NE(want["aclowner"], want["acl1"]);
  }

  std::map<std::string, std::set<tarselstat::ACLPtr>> seen;  // kept, so no address is used twice
  auto entries = f.list(f.tmp.str());
  for (int round = 0; round < 4; round++) {
    for (size_t i = 0; i < names.size(); i++) {
      // Every other round backwards, so that the neighbours differ, by path and from the listing in turns.
      const std::string& n = names[round % 2 ? names.size() - 1 - i : i];
      auto st = (round + i) % 2 ? f.wfs.Lstat(f.tmp.sub(n)) : entries[n]->Stat();
      ASSERT_TRUE(st.ok()) << n << ": " << st.error().message();
      EXPECT_EQ(aclText(*st).substr(4), want[n]) << n << " in round " << round;
      seen[n].insert((*st)->ACL());
    }
  }
  // Texts are shared only where they are equal ...
  for (const auto& [a, accA] : seen) {
    for (const auto& [b, accB] : seen) {
      if (a >= b) continue;
      for (const tarselstat::ACLPtr& p : accA) {
        if (accB.count(p) != 0) {
          EXPECT_EQ(want[a], want[b]) << a << " and " << b << " share a text";
        }
      }
    }
  }
  // ... and twins that come one after the other share one.
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"f1", "f2"}, {"acl1", "acl2"}, {"d1", "d2"}}) {
    auto sa = f.wfs.Lstat(f.tmp.sub(a));
    auto sb = entries[b]->Stat();
    ASSERT_TRUE(sa.ok() && sb.ok());
    EXPECT_EQ((*sa)->ACL().get(), (*sb)->ACL().get()) << a << " and " << b;
  }
}

// Journal identities are file handles: they follow an object through a rename, and an object that takes
// over a freed inode number gets an identity of its own (the handle carries the inode's generation).
TEST(PosixFS, InodeHelpersAndSetStat) {
  fixture f;
  const std::string file = f.write("file");
  EXPECT_EQ(f.wfs.GetInodeHelper(false, false)->GetInodeInfo(file), fs::Inode(0, 0));
  EXPECT_EQ(f.wfs.GetInodeHelper(false, true)->GetInodeInfo(f.tmp.sub("missing")), fs::Inode(0, 0));
  const auto handle = HandleAt(AT_FDCWD, file.c_str());
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_LE(handle->Bytes.size(), kMaxHandleBytes);
  const fs::Inode id = IdentityOf(*handle);
  EXPECT_NE(id, fs::Inode(0, 0));
  for (bool refs : {false, true}) {
    EXPECT_EQ(f.wfs.GetInodeHelper(true, refs)->GetInodeInfo(file), id);
    EXPECT_EQ(f.wfs.GetInodeHelper(true, refs)->GetInodeInfo(f.tmp.sub("missing")), fs::Inode(0, 0));
  }
  const fs::InodeHelperPtr journal = f.wfs.GetInodeHelper(true, false);
  ASSERT_EQ(::rename(file.c_str(), f.tmp.sub("renamed").c_str()), 0);
  EXPECT_EQ(journal->GetInodeInfo(f.tmp.sub("renamed")), id);
  struct stat old;
  ASSERT_EQ(::lstat(f.tmp.sub("renamed").c_str(), &old), 0);
  ASSERT_EQ(::unlink(f.tmp.sub("renamed").c_str()), 0);
  // The file system hands the freed inode number out again soon; whichever file gets it, no new file has the
  // old identity.
  for (int i = 0; i < 50; i++) {
    const std::string again = f.write("again" + std::to_string(i));
    struct stat now;
    ASSERT_EQ(::lstat(again.c_str(), &now), 0);
    EXPECT_NE(journal->GetInodeInfo(again), id) << "inode " << now.st_ino << (now.st_ino == old.st_ino ? " (reused)" : "");
  }
  const std::string link = f.tmp.sub("link");
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  EXPECT_NE(journal->GetInodeInfo(link), fs::Inode(0, 0)) << "a link has an identity of its own, not followed";
  const std::string other = f.write("other");
  auto st = f.wfs.Lstat(other);
  ASSERT_TRUE(st.ok());
  const base::Error err = f.wfs.SetStat(other, **st);
  EXPECT_EQ(err.message(), "Set stat not implemented");
}

// An entry's identity stays while the entry does, through other names too; a folder removed and made again
// at the same path, even where it gets the freed inode number back, is another one.
TEST(PosixFS, IdentityTellsAFolderMadeAgainFromTheOneBefore) {
  fixture f;
  const std::string dir = f.mkdir("d");
  const auto first = f.wfs.Identity(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(first->Volume, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(f.wfs.Identity(dir)->File, first->File);
  EXPECT_EQ(f.wfs.Identity(dir + "/.")->File, first->File);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  EXPECT_TRUE(f.wfs.Identity(dir).error().IsNotFound());
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    struct stat now;
    ASSERT_EQ(::lstat(dir.c_str(), &now), 0);
    const auto again = f.wfs.Identity(dir);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_NE(*again, *first) << "inode " << now.st_ino << (now.st_ino == st.st_ino ? " (reused)" : "");
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
  }
  const std::string link = f.tmp.sub("link");
  ASSERT_EQ(::symlink(f.tmp.str().c_str(), link.c_str()), 0);
  EXPECT_NE(*f.wfs.Identity(link), *f.wfs.Identity(f.tmp.str())) << "a final link is not followed";
}

}  // namespace
}  // namespace quillon::winfs
