// The mount table parser on lines as the kernel writes them.
#include "recorder/mountinfo.h"

#include <gtest/gtest.h>

namespace quillon::recorder {
namespace {

// Five good lines, then five that must be left out: too few fields, no "-" part, an ID that is no
// number, one too large and one with a sign. /srv appears twice for the visibility test. The
// doubled backslashes are C++ escapes; the parser sees \040 and \134.
constexpr const char* table =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "40 28 0:45 / /mnt/with\\040space rw,nosuid shared:12 master:3 - tmpfs my\\134source rw,size=1024k\n"
    "41 28 0:46 /sub /srv rw - ext4 /dev/vdb rw\n"
    "42 28 0:47 / /srv rw,relatime - tmpfs t rw,size=64k\n"
    "garbage line\n"
    "43 28 0:48 / /short rw\n"
    "x 28 0:48 / /bad rw - tmpfs t rw\n"
    "4294967297 28 0:48 / /wraps rw - tmpfs t rw\n"  // an ID past int once became 1
    "+44 28 0:48 / /signed rw - tmpfs t rw\n";

TEST(RecorderMountInfo, ParsesLinesAndSkipsBadOnes) {
  const auto mounts = ParseMountInfo(table);
  ASSERT_EQ(mounts.size(), 5u);
  // The third line has both escapes and two optional fields before the "-", so it also shows that
  // those fields do not shift type and source.
  const Mount& m = mounts[2];
  EXPECT_EQ(m.ID, 40);
  EXPECT_EQ(m.Parent, 28);
  EXPECT_EQ(m.Major, 0u);
  EXPECT_EQ(m.Minor, 45u);
  EXPECT_EQ(m.Root, "/");
  EXPECT_EQ(m.Point, "/mnt/with space");
  EXPECT_EQ(m.Options, "rw,nosuid");
  EXPECT_EQ(m.FsType, "tmpfs");
  EXPECT_EQ(m.Source, "my\\source");
  EXPECT_EQ(m.SuperOptions, "rw,size=1024k");
}

TEST(RecorderMountInfo, TheMountVisibleAtAPointIsTheLast) {
  const auto mounts = ParseMountInfo(table);
  struct Case {
    const char* point;
    int id;  // 0: none
  };
  // "/mnt" is merely the start of another mount's path, and "/srv/" differs by its slash; neither
  // may match.
  for (const Case& c : {Case{"/srv", 42}, Case{"/", 28}, Case{"/mnt/with space", 40}, Case{"/mnt", 0},
                        Case{"/srv/", 0}}) {
    const auto m = MountAt(mounts, c.point);
    EXPECT_EQ(m ? m->ID : 0, c.id) << c.point;
  }
}

TEST(RecorderMountInfo, ChangesOfTheWatchedMount) {
  // This is mount 42, the later of the two at /srv, so the rows below keep that ID unless they
  // mean another mount.
  const auto before = *MountAt(ParseMountInfo(table), "/srv");
  struct Case {
    const char* what;
    const char* now;
    const char* change;  // nullptr: none
  };
  // Wanted texts list differences in the order MountChange compares them, joined by "; ". The
  // shared:7 row gives none because optional fields are not kept in Mount.
  const Case cases[] = {
      {"unchanged", "42 28 0:47 / /srv rw,relatime - tmpfs t rw,size=64k\n", nullptr},
      {"others changed", "42 28 0:47 / /srv rw,relatime - tmpfs t rw,size=64k\n99 28 0:1 / /x rw - tmpfs t rw\n",
       nullptr},
      {"propagation changed only", "42 28 0:47 / /srv rw,relatime shared:7 - tmpfs t rw,size=64k\n", nullptr},
      {"remounted read-only", "42 28 0:47 / /srv ro,relatime - tmpfs t ro,size=64k\n",
       "mount options rw,relatime -> ro,relatime; file system options rw,size=64k -> ro,size=64k"},
      {"resized", "42 28 0:47 / /srv rw,relatime - tmpfs t rw,size=128k\n",
       "file system options rw,size=64k -> rw,size=128k"},
      {"unmounted", "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n", "unmounted"},
      {"unmounted and mounted again: a new mount", "50 28 0:47 / /srv rw,relatime - tmpfs t rw,size=64k\n",
       "unmounted"},
  };
  for (const Case& c : cases) {
    const auto change = MountChange(before, ParseMountInfo(c.now));
    if (c.change == nullptr) {
      // The message is evaluated only when the expectation fails, that is, when change holds a
      // value.
      EXPECT_FALSE(change) << c.what << ": " << change->What;
    } else {
      ASSERT_TRUE(change) << c.what;
      EXPECT_EQ(change->Unmounted ? "unmounted" : change->What, c.change) << c.what;
    }
  }
}

}  // namespace
}  // namespace quillon::recorder
