/*
 * Checks the lexical path functions of both rule sets by running literal inputs against exact
 * expected strings. Each set is called through its own namespace and not through nativepath, so
 * the expectations are the same on whichever platform the tests are built. The tables are walked
 * with non-fatal checks, so one failing row does not hide the rows after it.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::base {
namespace {

// One row of a Clean table. Both pointers must be non-null: in becomes a string_view, and want is
// compared as text.
struct Pair {
  const char* in;
  const char* want;
};

TEST(WinPath, Clean) {
  // The volume decides what happens to a ".." with nothing left to cancel. In
  // c:abc\..\..\.\.\..\def the first ".." removes abc and the other two stay, giving c:..\..\def,
  // while the rooted c:\..\abc drops its "..". A ".." cannot be a share name, so \\i\..\c$ is an
  // ordinary rooted path and becomes \c$.
  const Pair cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc\\def"},
      {"a//b\\\\c", "a\\b\\c"},
      {"abc/./../def", "def"},
      {"abc\\..", "."},
      {"../../abc", "..\\..\\abc"},
      {"abc\\..\\..\\..", "..\\.."},
      {"\\..\\abc", "\\abc"},
      {"c:", "c:."},
      {"C:", "C:."},
      {"c:\\", "c:\\"},
      {"C:/", "C:\\"},
      {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\\\i\\..\\c$", "\\c$"},
      {"\\\\i\\..\\i\\c$", "\\i\\c$"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
      {"\\\\a\\b", "\\\\a\\b"},
      {"\\\\a\\b\\..", "\\\\a\\b\\"},
      {"Users\\me\\", "Users\\me"},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::Clean(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(WinPath, Join) {
  struct Case {
    std::vector<std::string_view> elems;
    const char* want;
  };
  // Empty elements are dropped before joining, and nothing but empties gives "" and not Clean's
  // ".". No separator goes in after a bare "C:", because C:\a would be absolute where C:a is
  // relative. \\a joined with b and c must lose a leading separator, or the result would read as
  // the share \\a\b.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"", ""}, ""},
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:\\", "Windows"}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "a\\b"}, "C:a\\b"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b", "d"}, "C:a\\b\\d"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\"}, "\\"},
      {{"\\", "a"}, "\\a"},
      {{"\\\\", "a", "b"}, "\\a\\b"},
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},
      {{"\\\\a", "b", "c"}, "\\a\\b\\c"},
      {{"\\\\a\\", "b", "c"}, "\\a\\b\\c"},
      {{"", "Users", "me"}, "Users\\me"},
      {{"X:\\snap", "Users\\me\\a.txt"}, "X:\\snap\\Users\\me\\a.txt"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The bar after each element keeps empty ones visible in a failure: "C:", "", "b" is shown as
    // C:||b|.
    for (auto e : c.elems) shown += std::string(e) + "|";
    EXPECT_EQ(winpath::Join(c.elems), c.want) << "Join(" << shown << ")";
  }
}

TEST(WinPath, VolumeNameAndIsAbs) {
  struct Case {
    const char* path;
    // Spelled as in path, since VolumeName returns a view and normalizes nothing: //host/share
    // keeps its forward slashes.
    const char* volume;
    // Needs a volume as well as a root, so \Windows is false. A complete UNC root is true even
    // without a trailing separator.
    bool abs;
  } cases[] = {
      {"", "", false},
      {"c:", "c:", false},
      {"C:\\", "C:", true},
      {"c:a\\b", "c:", false},
      {"c:\\a\\b", "c:", true},
      {"c:/a/b", "c:", true},
      {"2:", "", false},
      {"c::", "c:", false},
      {"c\\", "", false},
      {"\\", "", false},
      {"/", "", false},
      {"\\Windows", "", false},
      {"\\\\host", "", false},
      {"//host/", "", false},
      {"\\\\\\host\\share", "", false},
      {"\\\\host\\\\share", "", false},
      {"\\\\.\\c:", "", false},
      {"\\\\host\\share", "\\\\host\\share", true},
      {"//host/share", "//host/share", true},
      {"\\\\host\\share\\", "\\\\host\\share", true},
      {"\\\\host\\share\\foo", "\\\\host\\share", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpath::VolumeName(c.path), c.volume) << c.path;
    EXPECT_EQ(winpath::IsAbs(c.path), c.abs) << c.path;
  }
}

TEST(WinPath, ExtBaseDirSplit) {
  struct Case {
    const char* path;
    // Only the final element counts: a.dir\b has no extension, and neither has a.dir\, where
    // nothing follows the last separator.
    const char* ext;
    const char* base;
    const char* dir;
  } cases[] = {
      {"path.go", ".go", "path.go", "."},
      {"a\\path.pb.go", ".go", "path.pb.go", "a"},
      {"a.dir\\b", "", "b", "a.dir"},
      {"a.dir/b.go", ".go", "b.go", "a.dir"},
      {"a.dir\\", "", "a.dir", "a.dir"},
      {"c:\\", "", "\\", "c:\\"},
      {"c:.", ".", ".", "c:."},
      {"c:\\a\\b", "", "b", "c:\\a"},
      {"c:a\\b\\c", "", "c", "c:a\\b"},
      {"\\\\host\\share", "", "\\", "\\\\host\\share"},
      {"\\\\host\\share\\", "", "\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\a", "", "a", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\b", "", "b", "\\\\host\\share\\a"},
      {"", "", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpath::Ext(c.path), c.ext) << c.path;
    EXPECT_EQ(winpath::Base(c.path), c.base) << c.path;
    EXPECT_EQ(winpath::Dir(c.path), c.dir) << c.path;
    auto [d, f] = winpath::Split(c.path);
    // Split must lose no byte, so its halves are put together again for every row, the empty path
    // included.
    EXPECT_EQ(std::string(d) + std::string(f), c.path);
  }
  auto [d, f] = winpath::Split("c:\\x\\file.txt");
  EXPECT_EQ(d, "c:\\x\\");
  EXPECT_EQ(f, "file.txt");
  // Without a separator the split falls after the volume, so the drive stays with the directory
  // half.
  auto [d2, f2] = winpath::Split("c:file");
  EXPECT_EQ(d2, "c:");
  EXPECT_EQ(f2, "file");
}

TEST(PosixPath, CleanJoinAndFriends) {
  // A backslash and a colon are plain name bytes here: a\b remains one element, and c: gets no "."
  // appended as it does under the Windows rules.
  const Pair clean[] = {
      {"", "."},          {"/", "/"},           {"//", "/"},           {"abc/../..", ".."},
      {"/../abc", "/abc"}, {"a//b/./c/", "a/b/c"}, {"a\\b", "a\\b"},      {"/home/user/..", "/home"},
      {"./x", "x"},        {"/a/b/../../..", "/"}, {"c:", "c:"},
  };
  for (const auto& c : clean) EXPECT_EQ(posixpath::Clean(c.in), c.want) << "Clean(" << c.in << ")";

  EXPECT_EQ(posixpath::Join({"a", "b"}), "a/b");
  EXPECT_EQ(posixpath::Join({"a", ""}), "a");
  EXPECT_EQ(posixpath::Join({"", "b"}), "b");
  EXPECT_EQ(posixpath::Join({"/", "a"}), "/a");
  // Cleaning runs on the joined text, so a ".." in one element can remove the end of the element
  // before it.
  EXPECT_EQ(posixpath::Join({"/a/b/", "../c"}), "/a/c");
  EXPECT_EQ(posixpath::Join({"/tmp/fset", "home\\user"}), "/tmp/fset/home\\user") << "a backslash is a name byte";
  EXPECT_EQ(posixpath::Join({"", ""}), "");

  EXPECT_EQ(posixpath::VolumeName("/home/user"), "");
  EXPECT_TRUE(posixpath::IsAbs("/"));
  EXPECT_TRUE(posixpath::IsAbs("/data/tmp"));
  EXPECT_FALSE(posixpath::IsAbs("node_modules"));
  EXPECT_FALSE(posixpath::IsAbs("C:\\x"));
  EXPECT_EQ(posixpath::Ext("/a.b/c"), "");
  EXPECT_EQ(posixpath::Ext("/a/c.tar.gz"), ".gz");
  EXPECT_EQ(posixpath::Ext("a\\b.txt"), ".txt");
  EXPECT_EQ(posixpath::Base("/a/b/"), "b");
  EXPECT_EQ(posixpath::Base("///"), "/");
  EXPECT_EQ(posixpath::Dir("/a/b"), "/a");
  EXPECT_EQ(posixpath::Dir("/a"), "/");
  EXPECT_EQ(posixpath::Dir("a"), ".");
}

}  // namespace
}  // namespace quillon::base
