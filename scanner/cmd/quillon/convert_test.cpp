/*
 * Checks the change words and the conversion of a whole item. The fixture stats a real file and
 * fills in the remaining fields by hand, so each test starts from a complete item and alters only
 * what it needs.
 */
#include "scanner/cmd/quillon/convert.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/tempdir.h"
#include "base/text.h"
#include "pkg/fs/winfs/winfs.h"
#include "scanner/cmd/quillon/base64.h"

namespace quillon::cmd {
namespace {

// Casting from plain numbers pins the enumerators' values as well as their words, and reaches
// values such as -1 that must fall through to "Unknown".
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
    // The temporary stream closes at the end of this statement, so all 12 bytes are written before
    // Lstat reads the size.
    std::ofstream(dir.sub("a&b.txt")) << "twelve bytes";
    base::Result<fs::StatPtr> st = fsys->Lstat(dir.sub("a&b.txt"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    item.DiskPath = dir.sub("a&b.txt");
    item.ServerPath = "x\\a&b.txt";
    item.Stat = *st;
    // The low part is 2^50, which a 32-bit field could not hold.
    item.Ino = fs::Inode(1125899906842624, 7);
    // The explicit length keeps the zero byte and the "x" after it; without it the string would
    // stop at "O:".
    item.ACL = std::string("O:\0x", 4);
    item.ACLSum = std::string(20, '\xab');
    item.ChangeType = scan::ChangeType::Modified;
    item.Age = scan::MaxAge;
    item.MDAttr = 0x20;
  }

  base::TempDir dir;
  std::shared_ptr<winfs::WinFS> fsys = winfs::NewWinFS();
  scan::ResultItem item;
};

TEST_F(ConvertTest, UploadItemCarriesStatIdentityAndEncodedACL) {
  const UploadItem u = toUploadItem(item);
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
  EXPECT_EQ(u.Stat->MDAttr, 0x20u);
}

TEST_F(ConvertTest, DeletionsAndAnEmptyACLStayEmpty) {
  item.ChangeType = scan::ChangeType::Deleted;
  item.ACL.clear();
  item.ACLSum.clear();
  const UploadItem u = toUploadItem(item);
  EXPECT_EQ(u.ChangeType, "Deleted");
  EXPECT_EQ(u.Stat->ACL, "");
  EXPECT_EQ(u.Stat->ACLSum, "");
}

}  // namespace
}  // namespace quillon::cmd
