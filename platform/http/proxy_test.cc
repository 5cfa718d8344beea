/*
 * Table-driven check of how a proxy is picked from environment variables for a target URL. Each
 * case supplies its own variables in a map, and the loop hands ProxyFromEnvironment a lookup over
 * that map in place of GetEnv, so results do not depend on the variables of the machine running
 * the test. The URL text goes through ParseURL first, and the returned proxy string is compared
 * with the expected one.
 */
#include "platform/http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::http {
namespace {

TEST(ProxyTest, FromEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  std::vector<Case> cases = {
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https://a.example/x",
       "http://p:3128"},
      {"lower case", {{"https_proxy", "http://p:1"}}, "https://a.example", "http://p:1"},
      {"upper wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://a.example",
       "http://up:1"},
      {"http uses HTTP_PROXY",
       {{"HTTP_PROXY", "p:8080"}, {"HTTPS_PROXY", "http://s:1"}},
       "http://a.example",
       "http://p:8080"},
      {"nothing set", {}, "https://a.example", ""},
      {"loopback never", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:6443", ""},
      {"localhost never", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:80", ""},
      {"no proxy domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example"}},
       "https://a.example",
       ""},
      {"no proxy domain without dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example"}},
       "https://a.example",
       ""},
      {"no proxy suffix needs a dot boundary",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}},
       "https://a.example",
       "http://p:1"},
      {"no proxy star",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "https://a.example",
       ""},
      {"no proxy cidr",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.1.2.3",
       ""},
      {"cidr miss",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.1.2.3",
       "http://p:1"},
      {"port must match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:8443"}},
       "https://a.example",
       "http://p:1"},
      {"port matches",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " a.example:443 "}},
       "https://a.example",
       ""},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      // An absent variable reads as an empty string.
      return it == c.env.end() ? std::string() : it->second;
    };
    auto u = ParseURL(c.url);
    // Stops the test on a URL that does not parse, since the next line dereferences the result.
    ASSERT_TRUE(u.ok()) << c.name;
    EXPECT_EQ(ProxyFromEnvironment(*u, env), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
