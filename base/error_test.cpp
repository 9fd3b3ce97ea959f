/*
 * Checks that errors keep their kind, code and text when made from errno or wrapped, and that a
 * Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace quillon::base {
namespace {

TEST(Error, KindsFromErrnoKeepTheSystemText) {
  struct Case {
    int errnum;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::kNotFound},      {ENOTDIR, ErrorKind::kNotFound},
               {EACCES, ErrorKind::kAccessDenied},  {EPERM, ErrorKind::kAccessDenied},
               {EEXIST, ErrorKind::kExists},        {EIO, ErrorKind::kIO},
               {ENOSPC, ErrorKind::kOther}};
  for (const auto& c : cases) {
    Error e = FromErrno(c.errnum, "open x");
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.kind(), c.kind) << c.errnum;
    EXPECT_EQ(e.code(), c.errnum);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.message().rfind("open x: ", 0), 0u) << e.message();
    // The prefix "open x: " is 8 characters long, so anything beyond that is the system's text.
    EXPECT_GT(e.message().size(), 8u) << "the system's message follows the context";
  }
  EXPECT_TRUE(FromErrno(ENOENT, "").IsNotFound());
  EXPECT_FALSE(FromErrno(EACCES, "").IsNotFound());
}

TEST(Error, WrapKeepsKindAndSuccessStaysSuccess) {
  Error e = Error::AccessDenied("denied", 5).Wrap("reading C:\\x");
  EXPECT_EQ(e.message(), "reading C:\\x: denied");
  EXPECT_TRUE(e.IsAccessDenied());
  EXPECT_EQ(e.code(), 5);
  EXPECT_TRUE(Error().Wrap("ctx").ok());
  EXPECT_EQ(Error().message(), "");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  Result<int> bad(Error::Invalid("nope"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
  // The braces matter: with parentheses, this line would declare a function instead of a variable.
  Result<int> misuse{Error()};
  EXPECT_FALSE(misuse.ok()) << "a success error without a value is a reported fault";
  EXPECT_EQ(misuse.error().kind(), ErrorKind::kInternal);
}

}  // namespace
}  // namespace quillon::base
