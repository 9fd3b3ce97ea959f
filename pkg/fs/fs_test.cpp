/*
 * Tests the name order and index checks of DirEntryList, the mode predicates and the closing
 * behaviour of DirCloser. The list tests build entries that carry just a name. The DirCloser test
 * hands a counting directory to small functions that each end its ownership in another way, then
 * compares the number of closes with the expected one.
 */
#include "pkg/fs/fs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/fs/dircloser.h"

namespace quillon::fs {
namespace {

// Only the name matters for ordering.
class namedEntry final : public DirEntry {
 public:
  explicit namedEntry(std::string n) : name_(std::move(n)) {}
  EntryMode Mode() const override { return 0; }
  const std::string& Name() const override { return name_; }
  base::Result<DirPtr> OpenDir() const override { return base::Error::Invalid("no"); }
  std::string Path() const override { return name_; }
  base::Result<StatPtr> Stat() const override { return base::Error::Invalid("no"); }
  tarselstat::NativeRecord Sys() const override { return {}; }

 private:
  std::string name_;
};

DirEntryList listOf(std::vector<std::string> names) {
  std::vector<DirEntryPtr> v;
  for (auto& n : names) v.push_back(std::make_shared<namedEntry>(n));
  return DirEntryList(std::move(v));
}

std::vector<std::string> namesOf(const DirEntryList& l) {
  std::vector<std::string> out;
  for (size_t i = 0; i < l.Len(); i++) out.push_back(l.At(i)->Name());
  return out;
}

TEST(DirEntryList, LessIsUnsignedByteOrder) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"B", "a", true},          // capitals first: case-sensitive
      {"a", "B", false},         //
      {"ab", "abc", true},       // a proper prefix is smaller
      {"abc", "abd", true},      //
      {"abc", "abc", false},     // equal is not less
      {"z", "\xC3\xA9", true},   // é (0xC3 0xA9) is above every ASCII byte, not negative
      {"\x7F", "\x80", true},    //
      {"", "a", true},           //
      {"a b", "a\nb", false},    // space 0x20 above newline 0x0A
  };
  // Each pair is checked through the list and through NameLess directly, so the two cannot drift
  // apart.
  for (const auto& c : cases) {
    DirEntryList l = listOf({c.a, c.b});
    EXPECT_EQ(l.Less(0, 1), c.less) << "'" << c.a << "' < '" << c.b << "'";
    EXPECT_EQ(NameLess(c.a, c.b), c.less);
  }
}

TEST(DirEntryList, SortAndSortedCheck) {
  DirEntryList empty;
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_TRUE(empty.IsSorted());

  DirEntryList l = listOf({"b", "File", "a", "file", "\xC3\xA9t\xC3\xA9", "FILE", "ab"});
  EXPECT_FALSE(l.IsSorted());
  l.Sort();
  EXPECT_TRUE(l.IsSorted());
  // Capitals lead because 'F' (0x46) is below 'a' (0x61), and "FILE" precedes "File" because 'I'
  // (0x49) is below 'i' (0x69). The name starting with 0xC3 comes last.
  EXPECT_EQ(namesOf(l),
            (std::vector<std::string>{"FILE", "File", "a", "ab", "b", "file", "\xC3\xA9t\xC3\xA9"}));

  // Exchanges the first and last of the seven names, so the largest name now leads and the order
  // is broken.
  l.Swap(0, 6);
  EXPECT_EQ(l.At(0)->Name(), "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(l.IsSorted());
}

TEST(DirEntryListDeathTest, IndexOutsideTheListEndsTheProcess) {
  DirEntryList l = listOf({"a"});
  // Index 0 is valid and index 1 is the first one past a list of one entry, so this pins the
  // boundary.
  EXPECT_DEATH((void)l.Less(0, 1), "outside a list of 1");
  EXPECT_DEATH(l.Swap(2, 0), "outside");
}

TEST(EntryMode, DirectoryIsTheSignBitAndTypeMask) {
  // 0x800001FF is bit 31 plus the permission bits 0777; 0x080001B6 has bit 27 with 0666 instead,
  // which is no directory.
  EXPECT_TRUE(IsDirMode(0x800001FF));
  EXPECT_FALSE(IsDirMode(0x080001B6));
  EXPECT_TRUE(IsRegularMode(0x1B6));
  EXPECT_TRUE(IsRegularMode(ModeCharDevice | 0666)) << "the character-device bit is outside the type mask";
  EXPECT_FALSE(IsRegularMode(ModeIrregular));
  EXPECT_FALSE(IsRegularMode(ModeSocket));
}

// Counts its closes; every close fails, as a folder on a lost device might.
class countingDir final : public Dir {
 public:
  // Keeps a reference, so the caller's counter must outlive the directory.
  explicit countingDir(int& closes) : closes_(closes) {}
  base::Error Close() override {
    closes_++;
    return base::Error::Other("close failed");
  }
  std::string Path() const override { return "d"; }
  base::Result<DirEntryList> ReadDir() override { return DirEntryList{}; }

 private:
  int& closes_;
};

// Since every close reports an error, the second case also shows that a failed Close is not tried
// again at scope end.
TEST(DirCloser, ClosesExactlyOnceOnEveryWayOutUnlessReleased) {
  struct Case {
    const char* name;
    void (*use)(DirPtr);
    int wantCloses;
  } cases[] = {
      {"scope end", [](DirPtr d) { DirCloser c(std::move(d)); }, 1},
      {"Close then scope end", [](DirPtr d) { DirCloser(std::move(d)).Close(); }, 1},
      {"moved to another owner", [](DirPtr d) { DirCloser a(std::move(d)); DirCloser b(std::move(a)); }, 1},
      {"assigned over", [](DirPtr d) { DirCloser a(std::move(d)); a = DirCloser(nullptr); }, 1},
      {"released", [](DirPtr d) { DirPtr kept = DirCloser(std::move(d)).Release(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int closes = 0;
    // The count is read after the function has returned, when the closers inside it are already
    // destroyed.
    c.use(std::make_shared<countingDir>(closes));
    EXPECT_EQ(closes, c.wantCloses);
  }
  DirCloser none(nullptr);  // holding nothing is fine
}

}  // namespace
}  // namespace quillon::fs
