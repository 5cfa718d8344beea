/*
 * Checks the base64 functions with two tables of cases. One encodes each input in three forms and
 * decodes every form back; the other gives the decoders accepted and refused texts and compares
 * the decoded value or the exact error message, position included.
 */
#include "platform/core/base64.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(Base64Test, EncodesAndDecodes) {
  struct Case {
    std::string name, in, std, url, raw_url;
  };
  std::vector<Case> cases = {
      {"empty", "", "", "", ""},
      {"one byte", "f", "Zg==", "Zg==", "Zg"},
      {"two bytes", "fo", "Zm8=", "Zm8=", "Zm8"},
      {"three bytes", "foo", "Zm9v", "Zm9v", "Zm9v"},
      {"url alphabet", "\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
  };
  // The last input splits into the six-bit values 62, 63, 62, 63, so it is the row where the two
  // alphabets give different text.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std) << c.name;
    EXPECT_EQ(Base64URLEncode(c.in), c.url) << c.name;
    EXPECT_EQ(Base64RawURLEncode(c.in), c.raw_url) << c.name;
    for (const auto& form : {c.std, c.url, c.raw_url}) {
      auto d = Base64Decode(form);
      ASSERT_TRUE(d.ok()) << c.name;
      EXPECT_EQ(*d, c.in) << c.name;
    }
  }
  // The digits are 62, 63 and 60; the last ends in two zero bits of fill.
  EXPECT_EQ(Base64RawStdEncode("\xfb\xff"), "+/8");
}

TEST(Base64Test, DecodingRules) {
  struct Case {
    std::string name, in;
    bool standard_only;  // Base64DecodeStd, which requires padding
    std::string want;    // or the error
    bool ok;
  };
  // An error met while reading gives the position of the offending character. A group or padding
  // found incomplete at the end gives the text length, such as 3 for "abc".
  const std::vector<Case> cases = {
      {"padded", "aGVsbG8=", true, "hello", true},
      {"no padding needed", "aGVsbG8h", true, "hello!", true},
      {"line breaks skipped", "aGV\nsbA==\r\n", true, "hell", true},
      {"missing padding", "aGVsbG8", true, "illegal base64 data at input byte 7", false},
      {"short group", "abc", true, "illegal base64 data at input byte 3", false},
      {"URL alphabet refused", "-_-_", true, "illegal base64 data at input byte 0", false},
      {"space not skipped", "aGVs bG8=", true, "illegal base64 data at input byte 4", false},
      {"lone digit", "abcde", false, "illegal base64 data at input byte 5", false},
      {"bad character", "ab$d", false, "illegal base64 data at input byte 2", false},
      {"data after padding", "Zg==Zg==", false, "illegal base64 data at input byte 4", false},
      {"too much padding", "Zm8==", false, "illegal base64 data at input byte 4", false},
      {"padding where none is due", "Zm9v=", false, "illegal base64 data at input byte 4", false},
      {"short padding", "Zg=", false, "illegal base64 data at input byte 3", false},
      {"raw", "Zg", false, "f", true},
  };
  for (const Case& c : cases) {
    auto got = c.standard_only ? Base64DecodeStd(c.in) : Base64Decode(c.in);
    // Ends the test on a mismatch, because the next line reads either the value or the error
    // depending on c.ok.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.name;
  }
  // Callers may widen what is skipped (kubeconfig files also hold spaces).
  EXPECT_EQ(*Base64DecodeStd("aGVs bG8=", " \r\n"), "hello");
}

}  // namespace
}  // namespace platform::core
