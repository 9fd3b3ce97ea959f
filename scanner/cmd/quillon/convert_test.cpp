#include "scanner/cmd/quillon/convert.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/base/tempdir.h"
#include "pkg/base/text.h"
#include "pkg/fs/winfs/winfs.h"
#include "scanner/cmd/quillon/base64.h"

namespace quillon::cmd {
namespace {

TEST(Convert, ChangeTypeWords) {
  const struct {
    int type;
    std::string_view word;
  } cases[] = {{0, "Added"},   {1, "Modified"}, {2, "Deleted"},  {3, "CrossRename"}, {4, "Unknown"},
               {5, "Unknown"}, {9, "Unknown"},  {-1, "Unknown"}, {6, "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(getChangeType(static_cast<scan::ChangeType>(c.type)), c.word) << c.type;
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.sub("a&b.txt")) << "twelve bytes";
    base::Result<fs::StatPtr> st = fsys->Lstat(dir.sub("a&b.txt"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    item.DiskPath = dir.sub("a&b.txt");
    item.ServerPath = "x\\a&b.txt";
    item.Stat = *st;
    item.Ino = fs::Inode(1125899906842624, 7);
    item.ACL = std::string("O:\0x", 4);
    item.ACLSum = std::string(20, '\xab');
    item.ChangeType = scan::ChangeType::Modified;
    item.Age = scan::MaxAge;
  }

  base::TempDir dir;
  std::shared_ptr<winfs::WinFS> fsys = winfs::NewWinFS();
  scan::ResultItem item;
};

TEST_F(ConvertTest, UploadItemCarriesStatIdentityAndEncodedACL) {
  const UploadItem u = toUploadItem(item, *fsys);
  EXPECT_EQ(u.ServerPath, "x\\a&b.txt");
  EXPECT_EQ(u.DiskPath, item.DiskPath);
  EXPECT_EQ(u.ChangeType, "Modified");
  ASSERT_TRUE(u.Stat.has_value());
  EXPECT_EQ(u.Stat->MTime, base::UnixSeconds(item.Stat->ModTime()));
  EXPECT_FALSE(u.Stat->IsDir);
  EXPECT_EQ(u.Stat->Mode, item.Stat->SystemMode());
  EXPECT_EQ(u.Stat->Size, 12);
  EXPECT_EQ(u.Stat->Ino, 1125899906842624);
  EXPECT_EQ(u.Stat->InoHigh, 7);
  EXPECT_EQ(*decodeStr(u.Stat->ACLSum), item.ACLSum);
  EXPECT_EQ(*decodeStr(u.Stat->ACL), item.ACL);
  EXPECT_NE(u.Stat->MDAttr, 0u);
  EXPECT_EQ(u.Stat->MDAttr, fsys->MDAttr(*item.Stat));
}

TEST_F(ConvertTest, DeletionsCarryNoAttributeWordAndEmptyACLStaysEmpty) {
  item.ChangeType = scan::ChangeType::Deleted;
  item.ACL.clear();
  item.ACLSum.clear();
  const UploadItem u = toUploadItem(item, *fsys);
  EXPECT_EQ(u.ChangeType, "Deleted");
  EXPECT_EQ(u.Stat->MDAttr, 0u);
  EXPECT_EQ(u.Stat->ACL, "");
  EXPECT_EQ(u.Stat->ACLSum, "");
  EXPECT_EQ(toTlogEntry(*fsys, item).Mdattr, 0u);
}

TEST_F(ConvertTest, TlogEntryKeepsRawChecksumAndChangeType) {
  const smap::Entry e = toTlogEntry(*fsys, item);
  EXPECT_EQ(e.Path, "x\\a&b.txt");
  EXPECT_FALSE(e.IsDir);
  EXPECT_EQ(e.MTime, base::UnixSeconds(item.Stat->ModTime()));
  EXPECT_EQ(e.Age, scan::MaxAge);
  EXPECT_EQ(e.INo, 1125899906842624);
  EXPECT_EQ(e.INoHigh, 7);
  EXPECT_EQ(e.ChType, 1);
  EXPECT_EQ(e.Size, 12);
  EXPECT_EQ(e.Mode, item.Stat->SystemMode());
  EXPECT_EQ(e.ACLSum, item.ACLSum);
  EXPECT_EQ(e.Mdattr, fsys->MDAttr(*item.Stat));
}

TEST_F(ConvertTest, AgeUpdateEntryHoldsOnlyPathFolderFlagAndAge) {
  base::Result<fs::StatPtr> st = fsys->Lstat(dir.str());
  ASSERT_TRUE(st.ok());
  item.Stat = *st;
  item.ChangeType = scan::ChangeType::AgeUpdation;
  item.Age = 1700000000;
  smap::Entry want;
  want.Path = item.ServerPath;
  want.IsDir = true;
  want.Age = 1700000000;
  EXPECT_EQ(toTlogEntry(*fsys, item), want);
}

}  // namespace
}  // namespace quillon::cmd
