#include "pkg/runtime/secrets/secrets.h"

#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "platform/http/testing/test_ca.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/log/logger.h"

namespace pkg::runtime::secrets {
namespace {

using platform::core::Context;
using platform::kube::Json;
using platform::kube::RESTMapping;

Secret Make(std::map<std::string, std::string> data) {
  return {"ns", "s", "Opaque", std::move(data)};
}

struct Material {
  std::string ca, cert, key, other_key;
};

const Material& TestMaterial() {
  static const Material m = [] {
    auto ca = platform::http::testing::TestCA::Create();
    auto a = ca->Issue({.common_name = "a"});
    auto b = ca->Issue({.common_name = "b"});
    return Material{ca->cert_pem(), a->cert_pem, a->key_pem, b->key_pem};
  }();
  return m;
}

TEST(TLSConfigTest, FromSecret) {
  const Material& m = TestMaterial();
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    bool system_pool;
    std::string want_error;  // empty: success
    bool want_client_cert = false;
    bool want_ca = false;
  };
  std::vector<Case> cases = {
      {"ca only", {{"ca.crt", m.ca}}, false, "", false, true},
      {"pair without ca", {{"tls.crt", m.cert}, {"tls.key", m.key}}, false, "", true, false},
      {"everything",
       {{"tls.crt", m.cert}, {"tls.key", m.key}, {"ca.crt", m.ca}},
       true,
       "",
       true,
       true},
      {"legacy keys",
       {{"certFile", m.cert}, {"keyFile", m.key}, {"caFile", m.ca}},
       false,
       "",
       true,
       true},
      {"cert only",
       {{"tls.crt", m.cert}},
       false,
       "secret 'ns/s' contains 'tls.crt' but missing 'tls.key'"},
      {"key only",
       {{"tls.key", m.key}},
       false,
       "secret 'ns/s' contains 'tls.key' but missing 'tls.crt'"},
      {"nothing",
       {{"other", "x"}},
       false,
       "secret 'ns/s' must contain either 'ca.crt' or both 'tls.crt' and 'tls.key'"},
      {"empty tls.crt hides certFile",
       {{"tls.crt", ""}, {"certFile", m.cert}, {"tls.key", m.key}},
       false,
       "secret 'ns/s' contains 'tls.key' but missing 'tls.crt'"},
      {"key of another certificate",
       {{"tls.crt", m.cert}, {"tls.key", m.other_key}},
       false,
       "failed to parse TLS certificate and key: private key does not match public key"},
      {"garbage certificate",
       {{"tls.crt", "nope"}, {"tls.key", m.key}},
       false,
       "failed to parse TLS certificate and key: failed to find any PEM data in certificate input"},
      {"garbage ca", {{"ca.crt", "nope"}}, false, "failed to parse CA certificate"},
  };
  for (const auto& c : cases) {
    auto got = TLSConfigFromSecret(Make(c.data), {.use_system_cert_pool = c.system_pool});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->cert_pem == m.cert, c.want_client_cert) << c.name;
    EXPECT_EQ(got->key_pem.empty(), !c.want_client_cert) << c.name;
    EXPECT_EQ(got->ca_pem.ends_with(m.ca), c.want_ca) << c.name;
    // The system roots come first only when asked for.
    EXPECT_EQ(got->ca_pem.size() > m.ca.size(), c.system_pool) << c.name;
  }
}

TEST(TLSConfigTest, ValidationKindsAndLegacyLog) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  platform::log::Config config;
  config.sink = sink;
  platform::log::SetDefault(platform::log::New(config));
  auto err = TLSConfigFromSecret(Make({{"tls.crt", "x"}})).error();
  const auto* detail = err.Find<TLSValidationError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->type, TLSValidationErrorType::kCertWithoutKey);
  EXPECT_TRUE(sink->Lines().empty());

  const Material& m = TestMaterial();
  ASSERT_TRUE(TLSConfigFromSecret(Make({{"certFile", m.cert}, {"tls.key", m.key}})));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = Json::parse(lines[0]);
  EXPECT_EQ(line["msg"], "using legacy key in secret data");
  EXPECT_EQ(line["secret"], "ns/s");
  EXPECT_EQ(line["key"], "certFile");
  EXPECT_EQ(line["preferred"], "tls.crt");
  platform::log::SetDefault(platform::log::New({}));
}

TEST(ProxyURLTest, FromSecret) {
  struct Case {
    std::map<std::string, std::string> data;
    std::string want;  // the URL, or the error
  };
  std::vector<Case> cases = {
      {{{"address", "http://proxy:3128"}}, "http://proxy:3128"},
      {{{"address", "https://proxy:3128"}, {"username", "u"}, {"password", "p w"}},
       "https://u:p%20w@proxy:3128"},
      {{{"address", "http://proxy:3128"}, {"username", "u"}}, "http://u@proxy:3128"},
      {{{"address", "http://a:b@proxy:3128"}, {"password", "ignored"}}, "http://a:b@proxy:3128"},
      {{{"username", "u"}}, "secret 'ns/s': key 'address' not found"},
      {{{"address", ""}}, "secret 'ns/s': proxy address is empty"},
      {{{"address", "socks5://proxy:1080"}},
       "secret 'ns/s': proxy URL must use http or https scheme, got 'socks5'"},
      {{{"address", "http://proxy:3128/" + std::string(2048 - 18, 'a')}},
       ""},  // exactly 2048: accepted
      {{{"address", "http://proxy:3128/" + std::string(2049 - 18, 'a')}},
       "secret 'ns/s': proxy URL exceeds maximum length of 2048 characters"},
  };
  for (const auto& c : cases) {
    auto got = ProxyURLFromSecret(Make(c.data));
    std::string text = got ? got->String() : got.error().text();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << text;
      EXPECT_EQ(c.data.at("address").size(), 2048u);
      continue;
    }
    EXPECT_EQ(text, c.want);
  }
  EXPECT_TRUE(ProxyURLFromSecret(Make({})).error().Is(ErrKeyNotFound()));

  // A malformed address is quoted without its password.
  auto bad = ProxyURLFromSecret(Make({{"address", "http://user:hunter2@proxy:3128/%zz"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos) << bad.error().text();
  EXPECT_NE(bad.error().text().find("secret 'ns/s': failed to parse proxy address '"),
            std::string::npos)
      << bad.error().text();
}

Json SecretObject(const std::string& name, const std::string& value) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"namespace", "ns"}, {"name", name}}},
          {"type", "kubernetes.io/dockerconfigjson"},
          {"data", {{".dockerconfigjson", platform::core::Base64Encode(value)}}}};
}

TEST(ServiceAccountTest, PullSecretsInOrder) {
  platform::kube::testing::FakeClient client(
      {RESTMapping{{"", "v1", "secrets"}, {"", "v1", "Secret"}, true},
       RESTMapping{{"", "v1", "serviceaccounts"}, {"", "v1", "ServiceAccount"}, true}});
  ASSERT_FALSE(client.Seed(SecretObject("one", "{1}")));
  ASSERT_FALSE(client.Seed(SecretObject("two", "{2}")));
  auto sa = [](const std::string& name, Json pulls) {
    return Json{{"apiVersion", "v1"},
                {"kind", "ServiceAccount"},
                {"metadata", {{"namespace", "ns"}, {"name", name}}},
                {"imagePullSecrets", pulls}};
  };
  ASSERT_FALSE(client.Seed(sa("both", Json::array({{{"name", "two"}}, {{"name", "one"}}}))));
  ASSERT_FALSE(client.Seed(sa("none", Json::array())));
  ASSERT_FALSE(client.Seed(sa("broken", Json::array({{{"name", "one"}}, {{"name", "gone"}}}))));

  auto both = PullSecretsFromServiceAccountRef(Context::Background(), client, "ns", "both");
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].name, "two");
  EXPECT_EQ((*both)[0].data.at(".dockerconfigjson"), "{2}");
  EXPECT_EQ((*both)[1].name, "one");

  auto none = PullSecretsFromServiceAccountRef(Context::Background(), client, "ns", "none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::string sa, want;
  };
  for (const Case& c : std::vector<Case>{
           {"broken",
            "failed to get image pull secret for serviceaccount 'ns/broken': secret 'ns/gone' not "
            "found"},
           {"missing", "serviceaccount 'ns/missing' not found"},
       }) {
    auto got = PullSecretsFromServiceAccountRef(Context::Background(), client, "ns", c.sa);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  auto missing_secret = TLSConfigFromSecretRef(Context::Background(), client, "ns", "gone");
  EXPECT_EQ(missing_secret.error().text(), "secret 'ns/gone' not found");
}

}  // namespace
}  // namespace pkg::runtime::secrets
