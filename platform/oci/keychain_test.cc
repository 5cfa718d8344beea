/*
 * Checks glob matching, the choice of credentials for a repository, and the errors for malformed
 * pull Secrets. Two helpers build the Secrets as JSON in memory; FromSecrets turns them into a
 * keychain, which Resolve then queries by registry and path. Each test walks a table, so a new
 * case is usually one more row.
 */
#include "platform/oci/keychain.h"

#include <gtest/gtest.h>

#include "platform/core/base64.h"

namespace platform::oci {
namespace {

// The argument is spliced in as is, so it must already be a complete JSON object. The older
// dockercfg form has no "auths" wrapper, which is why its rows are written out by hand.
DockerConfigSecret ConfigJSON(const std::string& auths) {
  return {"kubernetes.io/dockerconfigjson", {{".dockerconfigjson", R"({"auths":)" + auths + "}"}}};
}

// Builds the value of an "auth" field. A password may itself contain colons: "team:p3:with:colons"
// has to split at the first one.
std::string Auth(const std::string& user, const std::string& pass) {
  return core::Base64Encode(user + ":" + pass);
}

TEST(GlobTest, Matches) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // In C++ source "\\*" is the two-character pattern \*, an escaped star. "[a-" is a class that
  // never closes, so it must match nothing.
  std::vector<Case> cases = {
      {"*", "registry", true},
      {"reg*", "registry", true},
      {"*try", "registry", true},
      {"r*g*y", "registry", true},
      {"r?g", "reg", true},
      {"r?g", "rg", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[a-", "a", false},
      {"abc", "abd", false},
      {"", "", true},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

TEST(KeychainTest, ResolvesByHostGlobPortAndPath) {
  // The keys mix forms on purpose: with a scheme, with a port, with a glob, and with a trailing
  // "/v1/" or "/v2/" that must not act as a repository path prefix.
  std::vector<DockerConfigSecret> secrets = {
      ConfigJSON(R"({
        "https://index.docker.io/v1/": {"auth": ")" +
                 Auth("hub", "p1") + R"("},
        "*.example.com": {"username": "wild", "password": "p2"},
        "reg.example.com/team": {"auth": ")" +
                 Auth("team", "p3:with:colons") + R"("},
        "http://127.0.0.1:5000": {"auth": ")" +
                 Auth("local", "p4") + R"("}
      })"),
      {"kubernetes.io/dockercfg",
       {{".dockercfg", R"({"other.io/v2/": {"username": "legacy", "password": "p5"}})"}}},
  };
  auto keychain = Keychain::FromSecrets(secrets);
  ASSERT_TRUE(keychain) << keychain.error().text();
  struct Case {
    std::string registry, path;
    std::string want_user, want_pass;  // empty: anonymous
  };
  // "reg.example.com/team" sorts ahead of "*.example.com" in reverse order because "r" is greater
  // than "*". So team/app gets the team login, while other/app fails the path prefix and falls
  // through to the wildcard.
  std::vector<Case> cases = {
      {"index.docker.io", "library/nginx", "hub", "p1"},
      {"reg.example.com", "team/app", "team", "p3:with:colons"},  // longer key first
      {"reg.example.com", "other/app", "wild", "p2"},
      {"a.b.example.com", "app", "", ""},      // label counts differ
      {"reg.example.com:443", "app", "", ""},  // ports differ
      {"127.0.0.1:5000", "app", "local", "p4"},
      {"127.0.0.1:5001", "app", "", ""},
      {"other.io", "x/y", "legacy", "p5"},
      {"ghcr.io", "x", "", ""},
  };
  for (const auto& c : cases) {
    Credentials got = keychain->Resolve({c.registry, c.path, false});
    EXPECT_EQ(got.username, c.want_user) << c.registry << "/" << c.path;
    EXPECT_EQ(got.password, c.want_pass) << c.registry << "/" << c.path;
    // Also covers the identity token, which the two comparisons above would miss.
    EXPECT_EQ(got.anonymous(), c.want_user.empty());
  }
}

TEST(KeychainTest, RefusesMalformedConfigurations) {
  struct Case {
    DockerConfigSecret secret;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {{"kubernetes.io/dockerconfigjson", {{".dockerconfigjson", "{not json"}}},
       "failed to decode .dockerconfigjson: invalid JSON"},
      {{"kubernetes.io/dockercfg", {{".dockercfg", "["}}},
       "failed to decode .dockercfg: invalid JSON"},
      {ConfigJSON(R"({"reg.io/%zz": {}})"), "Entry \"reg.io/%zz\" in dockercfg invalid ("},
      {ConfigJSON(R"({"reg.io": {"auth": "%%%"}})"), "illegal base64"},
  };
  // Errors are compared by substring, since the full text can carry a cause from a lower layer.
  for (const auto& c : cases) {
    auto got = Keychain::FromSecrets({c.secret});
    ASSERT_FALSE(got) << c.want_error;
    EXPECT_NE(got.error().text().find(c.want_error), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace platform::oci
