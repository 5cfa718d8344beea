/*
 * Runs AuthMethodsFromSecret over a table of Secrets and compares which methods come out set, then
 * checks the typed errors of single readers. A case either names a piece of the expected error
 * text or lists the methods that must be present, with the rest required to be unset. A
 * certificate generated at run time serves as the valid PEM input for the TLS cases.
 */
#include "pkg/git/auth.h"

#include <gtest/gtest.h>

#include "platform/http/testing/test_ca.h"

namespace pkg::git {
namespace {

using platform::core::ToString;

TEST(AuthMethodsTest, ReadsEveryMethodTheSecretHolds) {
  auto ca = platform::http::testing::TestCA::Create();
  ASSERT_TRUE(ca.ok());
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    // Matched as a substring, so a case need not give the full message.
    std::string want_error;  // empty: success
    // Defaults are false, so a case with no flags, such as "identity only", demands that none of
    // these methods is set while the read still succeeds.
    bool basic = false, bearer = false, ssh = false, tls = false;
    // 3 for the required app keys, 4 when the base URL is added, and 0 when the private key is
    // missing, since a partial set is dropped.
    size_t app_entries = 0;
  } cases[] = {
      {"empty", {}, ""},
      {"basic and bearer",
       {{"username", "u"}, {"password", ""}, {"bearerToken", "t"}},
       "",
       true,
       true},
      {"passphrase without user",
       {{"identity", "k"}, {"known_hosts", "h"}, {"password", "p"}},
       "secret 'ns/s': malformed basic auth - has 'password' but missing 'username'"},
      {"user without password",
       {{"username", "u"}},
       "secret 'ns/s': malformed basic auth - has 'username' but missing 'password'"},
      {"identity only", {{"identity", "k"}}, ""},
      {"ssh", {{"identity", "k"}, {"known_hosts", "h"}}, "", false, false, true},
      {"app",
       {{"githubAppID", "1"}, {"githubAppInstallationID", "2"}, {"githubAppPrivateKey", "k"}},
       "",
       false,
       false,
       false,
       false,
       3},
      {"app with base URL",
       {{"githubAppID", "1"},
        {"githubAppInstallationID", "2"},
        {"githubAppPrivateKey", "k"},
        {"githubAppBaseURL", "https://ghe.example.com"}},
       "",
       false,
       false,
       false,
       false,
       4},
      {"app without key", {{"githubAppID", "1"}, {"githubAppInstallationID", "2"}}, ""},
      {"ca", {{"ca.crt", ca->cert_pem()}}, "", false, false, false, true},
      {"certificate alone", {{"tls.crt", ca->cert_pem()}}, ""},
      {"bad ca", {{"ca.crt", "junk"}}, "failed to parse CA certificate"},
  };
  for (const Case& c : cases) {
    // The namespace and name appear as 'ns/s' in the expected malformed errors.
    Secret s{.ns = "ns", .name = "s", .type = "Opaque", .data = c.data};
    auto got = AuthMethodsFromSecret(s);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(ToString(got.error()).find(c.want_error), std::string::npos)
          << c.name << ": " << ToString(got.error());
      // A failed result has no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << ToString(got.error());
    // "basic and bearer" has an empty password and still expects basic auth, which pins that a
    // present key is enough.
    EXPECT_EQ(got->basic.has_value(), c.basic) << c.name;
    EXPECT_EQ(!got->bearer.empty(), c.bearer) << c.name;
    EXPECT_EQ(got->ssh.has_value(), c.ssh) << c.name;
    // "certificate alone" expects no TLS and no error, while "bad ca" stops the read: unparsable
    // CA data is not treated as an absent method.
    EXPECT_EQ(got->HasTLS(), c.tls) << c.name;
    EXPECT_EQ(got->github_app_data.size(), c.app_entries) << c.name;
  }
}

TEST(AuthMethodsTest, MalformedBasicAuthIsFoundByKind) {
  Secret s{.ns = "ns", .name = "s", .type = "Opaque", .data = {{"password", "p"}}};
  auto got = BasicAuthFromSecret(s);
  // Find returns a pointer to the detail inside the error, so got must outlive d.
  const auto* d = got.error().Find<BasicAuthMalformedError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->present, "password");
  EXPECT_EQ(d->missing, "username");
  // The same Secret has no "bearerToken", and that is reported as a missing key, the kind
  // AuthMethodsFromSecret skips.
  EXPECT_TRUE(BearerAuthFromSecret(s).error().Is(pkg::runtime::secrets::ErrKeyNotFound()));
}

}  // namespace
}  // namespace pkg::git
