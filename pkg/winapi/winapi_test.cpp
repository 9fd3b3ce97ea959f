/*
 * Checks pure text functions against exact strings: the messages for refused privileges and failed
 * allocations, and a UTF-16 conversion driven by a table of cases.
 */
#include "pkg/winapi/winapi.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::winapi {
namespace {

// The number of names decides between "privilege" and "privileges".
TEST(Winapi, PrivilegeAndAllocationTexts) {
  EXPECT_EQ(NotAllAssignedText({"SeBackupPrivilege", "SeRestorePrivilege", "SeSecurityPrivilege"}),
            "Could not enable privileges \"SeBackupPrivilege\", \"SeRestorePrivilege\", \"SeSecurityPrivilege\"");
  EXPECT_EQ(NotAllAssignedText({"SeBackupPrivilege"}), "Could not enable privilege \"SeBackupPrivilege\"");
  EXPECT_EQ(AllocFailureText(2147483647), "WinError: Unable to allocate memory of 2147483647 size");
}

TEST(Winapi, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    // Counts UTF-16 units of the input, not bytes of the output: two units may become five bytes,
    // as in the second case.
    size_t max;
    // Each unpaired surrogate becomes U+FFFD, the bytes EF BF BD. The literals are split before
    // "b" because a hex escape would otherwise take the b as another digit.
    std::string out;
  } cases[] = {
      {u"O:BAG:SY", 65535, "O:BAG:SY"},
      {u"\u00e9\u20ac", 65535, "\xC3\xA9\xE2\x82\xAC"},
      {std::u16string{0xD83D, 0xDE00}, 65535, "\xF0\x9F\x98\x80"},               // a surrogate pair
      {std::u16string{u'a', 0xD83D, u'b'}, 65535, "a\xEF\xBF\xBD" "b"},          // unpaired high
      {std::u16string{0xDE00, u'b'}, 65535, "\xEF\xBF\xBD" "b"},                 // unpaired low
      {std::u16string{u'a', 0, u'b'}, 65535, "a"},                               // stops at NUL
      {u"abcdef", 3, "abc"},                                                     // at most max units
      {std::u16string{u'a', 0xD83D, 0xDE00}, 2, "a\xEF\xBF\xBD"},                // a pair cut by the limit
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.in, c.max), c.out);
}

}  // namespace
}  // namespace quillon::winapi
