#include "scanner/cmd/quillon/base64.h"

#include <gtest/gtest.h>

namespace quillon::cmd {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeByte(c.bytes), c.text);
    auto back = decodeStr(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto back = decodeStr(encodeByte(all.substr(0, n)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

TEST(Base64, LineBreaksAreSkippedAnywhere) {
  for (const char* text : {"Zm9v\r\nYmFy\n", "\nZm\n9vYmFy", "Zm9vYg=\n=", "Zm9v\rYmFy"}) {
    auto back = decodeStr(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->substr(0, 3), "foo") << text;
  }
}

TEST(Base64, RejectsEverythingOutsideTheStrictForm) {
  const char* bad[] = {
      "Zm9",         // three characters without their "=" (an aclsum cut short)
      "Zg",          // two characters without "=="
      "Zg=",         // half the padding
      "Z",           // a single character
      "Z===",        // padding where a data character belongs
      "=Zg=",        // padding first
      "Zm=v",        // data after padding inside a quantum
      "Zg==Zg==",    // data after the closing quantum
      "Zm9v YmFy",   // a space
      "Zm9v\tYmFy",  // a tab
      "Zm9-",        // URL-safe alphabet
      "Zm9_",
      "Zg==\n\x01",  // a control character after the end
  };
  for (const char* text : bad) {
    auto r = decodeStr(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid);
      EXPECT_NE(r.error().message().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
  EXPECT_FALSE(decodeStr(std::string("Zm9v\0", 5)).ok());
}

TEST(Base64, NonZeroPadBitsAreAccepted) {
  // RFC 4648 lets a decoder accept these; encodeByte never produces them and rejecting them would turn a
  // harmless sender quirk into a lost commit.
  auto r = decodeStr("Zh==");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "f");
}

}  // namespace
}  // namespace quillon::cmd
