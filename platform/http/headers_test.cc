#include "platform/http/headers.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(HeadersTest, LooksUpWithoutCase) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Header("content-type"), "text/plain");
  EXPECT_EQ(h.Header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Header("missing"), "");
  EXPECT_TRUE(h.Has("SET-COOKIE"));
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("set-Cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.entries().size(), 1u);
}

TEST(HeadersTest, Validation) {
  struct Case {
    std::string name, header, value;
    bool name_ok, value_ok;
  };
  std::vector<Case> cases = {
      {"ordinary", "X-Token", "abc def", true, true},
      {"tab in value", "X", "a\tb", true, true},
      {"utf8 value", "X", "caf\xc3\xa9", true, true},
      {"CR in value", "X", "a\rb", true, false},
      {"LF in value", "X", "a\nInjected: 1", true, false},
      {"NUL in value", "X", std::string("a\0b", 3), true, false},
      {"DEL in value", "X", "a\x7f", true, false},
      {"space in name", "X Y", "", false, true},
      {"colon in name", "X:Y", "", false, true},
      {"empty name", "", "", false, true},
      {"newline in name", "X\n", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHeaderName(c.header), c.name_ok) << c.name;
    EXPECT_EQ(ValidHeaderValue(c.value), c.value_ok) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
