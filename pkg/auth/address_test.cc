/*
 * Pins the two address parsers to exact results with tables of cases. A row gives an input and
 * either a wanted value or a wanted error; a non-empty want_error sends the row down the failure
 * branch, so a new row fills one of the two and leaves the other empty.
 */
#include "pkg/auth/address.h"

#include <gtest/gtest.h>

namespace pkg::auth {
namespace {

TEST(AddressTest, ParseClusterAddress) {
  struct Case {
    std::string name{}, in{}, want{}, want_error{};
  };
  std::vector<Case> cases = {
      {"bare mixed-case host", "API.Example.COM", "https://api.example.com:443", ""},
      {"https with port and path", "https://api.example.com:6443/some/path?q=1",
       "https://api.example.com:6443", ""},
      {"user information dropped", "https://u:p@h.example:8443", "https://h.example:8443", ""},
      {"bare IP", "10.0.0.1", "https://10.0.0.1:443", ""},
      {"IPv6 keeps brackets", "https://[fd00::1]:6443", "https://[fd00::1]:6443", ""},
      {"host beginning with http", "httpd.internal:6443", "https://httpd.internal:6443", ""},
      {"plain http refused", "http://api.example.com", "",
       "the Kubernetes API server address 'http://api.example.com' must use https scheme"},
      {"empty", "", "", "empty address"},
      {"bad port", "https://h:x", "",
       "failed to parse Kubernetes API server address 'https://h:x'"},
  };
  for (const auto& c : cases) {
    auto got = ParseClusterAddress(c.in);
    if (!c.want_error.empty()) {
      // ASSERT leaves the whole test, so the first row with the wrong outcome hides the rows after
      // it; EXPECT lets the loop go on.
      ASSERT_FALSE(got.ok()) << c.name;
      // A prefix is compared because the bad-port row wraps an error from the URL parser, whose
      // wording is not pinned here.
      EXPECT_TRUE(got.error().text().starts_with(c.want_error))
          << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AddressTest, RegistryOfRepository) {
  struct Case {
    std::string name{}, in{}, want{}, want_error{};
  };
  // "registry.example:5000/" loses its final slash and is then read as a bare host.
  // "reg.io/UPPER/" loses it too, then fails on the upper-case path, yet the error quotes the text
  // as received, slash included.
  std::vector<Case> cases = {
      {"host with port and slash", "registry.example:5000/", "registry.example:5000", ""},
      {"host only", "123.dkr.ecr.us-east-1.amazonaws.com", "123.dkr.ecr.us-east-1.amazonaws.com",
       ""},
      {"host and path", "ghcr.io/org/app", "ghcr.io", ""},
      {"tag and digest", "reg.io:443/app:v1", "reg.io:443", ""},
      {"docker hub default", "library/nginx", "index.docker.io", ""},
      {"localhost", "localhost/app", "localhost", ""},
      {"unparsable", "reg.io/UPPER/", "",
       "failed to parse artifact repository 'reg.io/UPPER/': invalid reference format"},
      {"host only with port", "reg.io:5000", "reg.io:5000", ""},
      {"host only with query", "127.0.0.1:1?.azurecr.io", "",
       "failed to parse artifact repository '127.0.0.1:1?.azurecr.io': invalid reference format"},
      {"host only with user", "u@x.gcr.io", "",
       "failed to parse artifact repository 'u@x.gcr.io': invalid reference format"},
      {"host only with bad port", "x.gcr.io:80x", "",
       "failed to parse artifact repository 'x.gcr.io:80x': invalid reference format"},
  };
  for (const auto& c : cases) {
    auto got = GetRegistryFromArtifactRepository(c.in);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace pkg::auth
