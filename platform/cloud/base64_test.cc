/*
 * Checks the encoders against fixed strings and feeds each result back through the one decoder,
 * then checks two refused inputs.
 */
#include "platform/cloud/base64.h"

#include <gtest/gtest.h>

namespace platform::cloud {
namespace {

TEST(Base64Test, EncodesAndDecodes) {
  struct Case {
    std::string name, in, std, url, raw_url;
  };
  // The last input splits into 62, 63, 62, 63, the two values on which the alphabets differ.
  std::vector<Case> cases = {
      {"empty", "", "", "", ""},
      {"one byte", "f", "Zg==", "Zg==", "Zg"},
      {"two bytes", "fo", "Zm8=", "Zm8=", "Zm8"},
      {"three bytes", "foo", "Zm9v", "Zm9v", "Zm9v"},
      {"url alphabet", "\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
  };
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
  // The first fails on its length, the second on the "$".
  EXPECT_FALSE(Base64Decode("a").ok());
  EXPECT_FALSE(Base64Decode("ab$d").ok());
}

}  // namespace
}  // namespace platform::cloud
