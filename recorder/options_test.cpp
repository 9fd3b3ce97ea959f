// The command line.
#include "recorder/options.h"

#include <gtest/gtest.h>

namespace quillon::recorder {
namespace {

TEST(RecorderOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
    std::string mount, root;
    uint64_t maxSize;
  };
  // Written out instead of taken from chjournal::DefaultRoot, so a changed default shows up as a
  // failure here.
  const std::string defRoot = "/var/lib/quillon/journal";
  // The limits are tested from both sides: 64K is 65536 and accepted, 65535 is refused.
  // 17179869184G is 2^34 * 2^30 = 2^64, one more than 64 bits hold, while the row of twenty nines
  // is already too large before any unit applies.
  const Case cases[] = {
      {{"--mount", "/srv"}, nullptr, "/srv", defRoot, 256ull << 20},
      {{"--mount=/srv", "--journal-root=/j", "--max-size=1G"}, nullptr, "/srv", "/j", 1ull << 30},
      {{"--max-size", "65536", "--mount", "/m"}, nullptr, "/m", defRoot, 65536},
      {{"--mount", "/m", "--max-size", "64K"}, nullptr, "/m", defRoot, 65536},
      {{"--mount", "/m", "--max-size", "3MiB"}, nullptr, "/m", defRoot, 3ull << 20},
      {{"--mount", "/m", "--max-size", "65535"}, "at least 65536", "", "", 0},
      {{"--mount", "/m", "--max-size", "12T"}, "unknown unit", "", "", 0},
      {{"--mount", "/m", "--max-size", "x"}, "not a number", "", "", 0},
      {{"--mount", "/m", "--max-size", "99999999999999999999"}, "too large", "", "", 0},
      {{"--mount", "/m", "--max-size", "17179869184G"}, "too large", "", "", 0},
      {{}, "--mount DIR is required", "", "", 0},
      {{"--journal-root", "/j"}, "--mount DIR is required", "", "", 0},
      {{"--mount"}, "--mount needs a value", "", "", 0},
      {{"--mount="}, "--mount needs a value", "", "", 0},
      {{"--mount", "/m", "--verbose"}, "unknown argument --verbose", "", "", 0},
      {{"/m"}, "unknown argument /m", "", "", 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined arguments label each failure, as the rows have no names.
    for (const auto& a : c.args) joined += a + " ";
    auto o = ParseOptions(c.args);
    if (c.error != nullptr) {
      ASSERT_FALSE(o.ok()) << joined;
      EXPECT_EQ(o.error().kind(), base::ErrorKind::kInvalid) << joined;
      // The wanted text is a part of the message, so wording around it may change.
      EXPECT_NE(o.error().message().find(c.error), std::string::npos) << joined << ": " << o.error().message();
      // A refused row has no options to compare; its last three values are just fillers.
      continue;
    }
    ASSERT_TRUE(o.ok()) << joined << ": " << o.error().message();
    EXPECT_EQ(o->Mount, c.mount) << joined;
    EXPECT_EQ(o->JournalRoot, c.root) << joined;
    EXPECT_EQ(o->MaxSize, c.maxSize) << joined;
  }
  // Both are given without --mount, which must be accepted.
  auto help = ParseOptions({"--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->Help);
  auto version = ParseOptions({"--version"});
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->Version);
}

}  // namespace
}  // namespace quillon::recorder
