// File identities on the file system of the temporary folder: stable across renames, shared by hard links,
// distinct between files, the link itself for a symbolic link, and back to the file through OpenHandle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/tempdir.h"
#include "pkg/scanner/chjournal/chjournal.h"

namespace quillon::chjournal {
namespace {

// Takes identities first, then moves and links the file and compares. Where the file system gives
// out no handles the test is skipped.
TEST(ChjournalIdentity, FollowsTheFileNotTheName) {
  base::TempDir dir("chjid");
  std::ofstream(dir.sub("a")) << "a";
  std::ofstream(dir.sub("b")) << "b";
  ASSERT_EQ(::mkdir(dir.sub("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a", dir.sub("l").c_str()), 0);
  // The target does not exist, so an identity for this link shows that links are not followed.
  ASSERT_EQ(::symlink("nowhere", dir.sub("dangling").c_str()), 0);

  auto a = IdentityOf(dir.sub("a"));
  if (!a.ok() && a.error().kind() == base::ErrorKind::kUnsupported) GTEST_SKIP() << a.error().message();
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = IdentityOf(dir.sub("b"));
  auto d = IdentityOf(dir.sub("d"));
  auto l = IdentityOf(dir.sub("l"));
  auto dangling = IdentityOf(dir.sub("dangling"));
  ASSERT_TRUE(b.ok() && d.ok() && l.ok() && dangling.ok());
  EXPECT_FALSE(*a == *b);
  EXPECT_FALSE(*a == *d);
  EXPECT_FALSE(*a == *l) << "a symbolic link has its own identity";
  EXPECT_FALSE(*a == fs::Inode());

  // The file moves to another folder before it gets a second name, so neither its old name nor its
  // old parent can play a part in the matches below.
  ASSERT_EQ(::rename(dir.sub("a").c_str(), dir.sub("d/moved").c_str()), 0);
  ASSERT_EQ(::link(dir.sub("d/moved").c_str(), dir.sub("hard").c_str()), 0);
  EXPECT_EQ(*IdentityOf(dir.sub("d/moved")), *a);
  EXPECT_EQ(*IdentityOf(dir.sub("hard")), *a);

  // By folder and name, the way the file layer asks, and the folder itself with an empty name.
  Fd dfd(::open(dir.sub("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dfd.valid());
  EXPECT_EQ(*IdentityAt(dfd.get(), "moved"), *a);
  // An empty name means the open folder itself, so this equals the identity taken by path before
  // the file was moved into it.
  EXPECT_EQ(*IdentityAt(dfd.get(), ""), *d);

  EXPECT_TRUE(IdentityOf(dir.sub("missing")).error().IsNotFound());
  // Unlike IdentityAt, a path may not be empty.
  EXPECT_EQ(IdentityOf("").error().kind(), base::ErrorKind::kInvalid);
}

TEST(ChjournalIdentity, PacksLittleEndianAndBack) {
  Handle h;
  h.Type = 1;
  h.Size = 12;
  for (int i = 0; i < 12; i++) h.Bytes[i] = static_cast<uint8_t>(i + 1);
  const fs::Inode id = h.Identity();
  // Byte 0 is the lowest: bytes 1 to 8 form the low half, and the last four, 9 to 12, the bottom
  // of the high half, with zeros above.
  EXPECT_EQ(id.LowBytes, 0x0807060504030201ll);
  EXPECT_EQ(id.HighBytes, 0x0c0b0a09ll);
  auto back = HandleOf(id, 1, 12);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);

  struct Case {
    const char* what;
    fs::Inode id;
    size_t size;
    bool ok;
  };
  // The arguments are the low and the high half, and -1 sets all eight bytes of a half. In the
  // 12-byte case bit 32 of the high half falls into byte 8 + 4 = 12, the first one outside the
  // handle.
  const Case cases[] = {
      {"8-byte handle", fs::Inode(-1, 0), 8, true},
      {"16-byte handle", fs::Inode(-1, -1), 16, true},
      {"bytes past an 8-byte handle", fs::Inode(1, 1), 8, false},
      {"bytes past a 12-byte handle", fs::Inode(0, 0x100000000ll), 12, false},
      {"size 0", fs::Inode(), 0, false},
      {"size over 16", fs::Inode(), 17, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HandleOf(c.id, 1, c.size).ok(), c.ok) << c.what;
}

TEST(ChjournalIdentity, OpenHandleReachesTheFile) {
  base::TempDir dir("chjid");
  std::ofstream(dir.sub("f")) << "content";
  // Any open descriptor on the file system will do to tell the kernel where the handle belongs, so
  // the folder serves both for taking the handle and for opening it.
  Fd root(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  auto h = HandleAt(root.get(), "f");
  if (!h.ok() && h.error().kind() == base::ErrorKind::kUnsupported) GTEST_SKIP() << h.error().message();
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto fd = OpenHandle(root.get(), *h, O_RDONLY);
  // The kernel restricts opening by handle, so an ordinary user's run skips the rest of the test.
  if (!fd.ok() && fd.error().IsAccessDenied()) GTEST_SKIP() << "opening by handle needs CAP_DAC_READ_SEARCH";
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // Zeroed, so the 7 bytes read below end as a string.
  char buf[16] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "content");

  // Gone: the handle names nothing any more.
  ASSERT_EQ(::unlink(dir.sub("f").c_str()), 0);
  *fd = Fd();
  // Both steps above are needed: the unlink removes the only name, but an open descriptor would
  // keep the file alive and its handle valid. After both, ESTALE comes back as not found.
  auto gone = OpenHandle(root.get(), *h, O_RDONLY);
  EXPECT_TRUE(gone.error().IsNotFound()) << gone.error().message();
  EXPECT_EQ(OpenHandle(root.get(), Handle(), O_RDONLY).error().kind(), base::ErrorKind::kInvalid);
}

// Passes one descriptor through a move construction and a move assignment. Each source must let go
// of it, or it would be closed more than once.
TEST(ChjournalIdentity, FdOwnsItsDescriptor) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  // All three owners are gone here, and c, the last holder, has closed the number, so the kernel
  // no longer knows it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed once its owner went";
}

}  // namespace
}  // namespace quillon::chjournal
