// The AWS provider against the loopback stand-in of STS, ECR and EKS.
#include "pkg/auth/aws/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/auth/access_token.h"
#include "pkg/auth/aws/implementation.h"
#include "pkg/auth/rest_config.h"
#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"
#include "platform/core/base64.h"
#include "platform/http/server/server.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "test/cloud/aws_standin.h"
#include "test/cloud/imds_standin.h"

namespace pkg::auth::aws {
namespace {

using platform::core::Error;

// It satisfies kRoleARNPattern, and SetUpTestSuite pairs it with "kube-token", so an exchange that
// sends both is accepted.
constexpr char kRole[] = "arn:aws:iam::123456789012:role/app";
// kClusterPattern captures "eu-west-1" as the region and "prod" as the cluster name. The EKS tests
// register a cluster under that same name.
constexpr char kClusterARN[] = "arn:aws:eks:eu-west-1:123456789012:cluster/prod";

// One CA, one server and one directory serve the whole suite, while SetUp resets the environment
// before each test. Recorded calls and registered clusters stay on the server between tests, so a
// test must look at the last call or count from a starting index.
class AWSProviderTest : public ::testing::Test {
 protected:
  // The order matters: the CA must exist before the server starts with it, and its PEM file must
  // be written before SSL_CERT_FILE points to it.
  static void SetUpTestSuite() {
    ca_ = new platform::http::testing::TestCA(platform::http::testing::TestCA::Create().value());
    standin_ = test::cloud::AWSStandIn::Start(*ca_).release();
    // The process ID in the name keeps test processes that run side by side out of each other's
    // files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     fmt::format("aws-provider-test-{}", getpid()));
    std::filesystem::create_directories(*dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can read it.
    std::ofstream(*dir_ / "ca.pem") << ca_->cert_pem();
    // The cloud HTTP client trusts the test CA the way cloud tools do.
    setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
    // This is the accepted pair of token and role. The refused cases below depend on other tokens
    // not being registered.
    standin_->AllowWebIdentity("kube-token", kRole);
    standin_->AddKeys("AKIDSTATIC", "static-secret");
  }
  // The server goes before the CA it was started with, and the path object goes only after
  // remove_all has used it.
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete standin_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete ca_;
  }
  // Environment variables belong to the process, so what one test sets would otherwise reach the
  // next. AWS_EC2_METADATA_SERVICE_ENDPOINT is not in this list, so a test that sets it has to
  // unset it itself.
  void SetUp() override {
    for (const char* v :
         {"AWS_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
      unsetenv(v);
    }
    // Pointing at a path that no test creates keeps the chain from picking up a credentials file
    // of the user who runs the tests.
    setenv("AWS_SHARED_CREDENTIALS_FILE", (*dir_ / "no-such-file").c_str(), 1);
    // Never ask a real instance metadata address.
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  // The endpoint function ignores both arguments and returns one URL, so STS, ECR and EKS requests
  // all reach the same server. The URL is captured by value because the function outlives this
  // scope.
  Provider MakeProvider() {
    std::string url = standin_->url();
    return Provider(
        NewDefaultImplementation([url](const std::string&, const std::string&) { return url; }));
  }
  // Gives the registry and EKS tests temporary credentials the server will accept. It returns a
  // value, so it cannot use ASSERT macros: a failure is recorded and null returned, and callers
  // must check for null before they go on.
  std::shared_ptr<const Credentials> Exchange(const Provider& p) {
    ServiceAccount sa{"app", "apps", {{kRoleARNAnnotation, kRole}}};
    auto t = p.NewTokenForServiceAccount(Context::Background(), "kube-token", sa,
                                         {WithSTSRegion("eu-west-1")});
    EXPECT_TRUE(t.ok()) << t.error().text();
    // The cast also gives null when the token is of another type, so one null check in the caller
    // covers both failures.
    return t.ok() ? std::dynamic_pointer_cast<const Credentials>(*t) : nullptr;
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object. The suite
  // owns all three pointers and frees them in TearDownTestSuite.
  static inline platform::http::testing::TestCA* ca_ = nullptr;
  static inline test::cloud::AWSStandIn* standin_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
};

TEST_F(AWSProviderTest, IdentityOfServiceAccounts) {
  Provider p = MakeProvider();
  EXPECT_EQ(p.GetName(), "aws");
  EXPECT_EQ(p.GetAudiences(Context::Background(), {}).value(),
            std::vector<std::string>{"sts.amazonaws.com"});
  // An empty want_error means that GetIdentity must return the annotation unchanged.
  struct Case {
    std::string name, annotation, want_error;
  };
  // "arn:aws-us-gov:iam::1:role/x" passes because [\w-]* takes "-us-gov" and an account may have 1
  // to 30 digits. "arn:aws:iam::1:user/x" fails at the literal ":role/".
  std::vector<Case> cases = {
      {"valid", kRole, ""},
      {"gov partition", "arn:aws-us-gov:iam::1:role/x", ""},
      {"missing", "",
       "invalid eks.amazonaws.com/role-arn annotation: ''. must match "
       "^arn:aws[\\w-]*:iam::[0-9]{1,30}:role/.{1,200}$"},
      {"user not role", "arn:aws:iam::1:user/x",
       "invalid eks.amazonaws.com/role-arn annotation: 'arn:aws:iam::1:user/x'. must match "
       "^arn:aws[\\w-]*:iam::[0-9]{1,30}:role/.{1,200}$"},
  };
  for (const auto& c : cases) {
    ServiceAccount sa{"app", "apps", {}};
    // For "missing" the key is left out of the map altogether, and the error then shows the value
    // as ''.
    if (!c.annotation.empty()) sa.annotations[kRoleARNAnnotation] = c.annotation;
    auto id = p.GetIdentity(sa);
    if (c.want_error.empty()) {
      ASSERT_TRUE(id.ok()) << c.name;
      EXPECT_EQ(*id, c.annotation) << c.name;
    } else {
      ASSERT_FALSE(id.ok()) << c.name;
      EXPECT_EQ(id.error().text(), c.want_error) << c.name;
    }
  }
  // The account name comes before the namespace, the same order as in the ServiceAccount
  // initializer.
  EXPECT_EQ(RoleSessionName({"app", "apps", {}}, "eu-west-1"), "app.apps.eu-west-1.quarvel");
}

TEST_F(AWSProviderTest, ExchangesServiceAccountTokens) {
  Provider p = MakeProvider();
  auto creds = Exchange(p);
  ASSERT_NE(creds, nullptr);
  EXPECT_TRUE(creds->access_key_id->starts_with("ASIA"));
  EXPECT_TRUE(creds->session_token->starts_with("token&"));  // XML entity decoded
  // GetDuration counts from the current time and shrinks as the test runs, so only a lower bound
  // is checked.
  EXPECT_GT(creds->GetDuration(), std::chrono::minutes(59));
  // The log also holds calls of earlier tests, so only the last entry says something about this
  // exchange.
  auto calls = standin_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().action, "AssumeRoleWithWebIdentity");
  EXPECT_EQ(calls.back().detail, std::string(kRole) + " app.apps.eu-west-1.quarvel");

  struct Case {
    std::string name;
    std::string token;
    OptionList opts;
    std::string want_error;
  };
  // Set on purpose: the first case must still fail, which shows that the service account path does
  // not fall back to this variable for its region.
  setenv("AWS_REGION", "eu-west-1", 1);
  std::vector<Case> cases = {
      {"no region even with AWS_REGION",
       "kube-token",
       {},
       "an AWS region is required for authenticating with a service account. please configure "
       "one in the object spec"},
      {"refused token",
       "other-token",
       {WithSTSRegion("eu-west-1")},
       "operation error STS: AssumeRoleWithWebIdentity, https response error StatusCode: 403, "
       "api error AccessDenied: Not authorized to perform sts:AssumeRoleWithWebIdentity"},
      {"invalid endpoint",
       "kube-token",
       {WithSTSRegion("eu-west-1"), WithSTSEndpoint("https://sts.evil.example")},
       "invalid STS endpoint: 'https://sts.evil.example'. must match "
       "^https://([^/]+\\.)?sts(-fips)?(\\.[^./]+)?(\\.vpce)?\\.amazonaws\\.com$"},
  };
  for (const auto& c : cases) {
    ServiceAccount sa{"app", "apps", {{kRoleARNAnnotation, kRole}}};
    auto t = p.NewTokenForServiceAccount(Context::Background(), c.token, sa, c.opts);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().text(), c.want_error) << c.name;
  }
}

// Each step removes the source used before and sets up the next one: keys in the environment, then
// a web identity token file, then the shared credentials file. The access key ID shows which
// source answered.
TEST_F(AWSProviderTest, ControllerCredentialsFromTheChain) {
  Provider p = MakeProvider();
  auto none = p.NewControllerToken(Context::Background(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().text().starts_with("AWS_REGION environment variable is not set"));

  // The provider was built before these variables were set, so the test also needs the environment
  // to be read on each call and not in the constructor.
  setenv("AWS_REGION", "us-east-2", 1);
  setenv("AWS_ACCESS_KEY_ID", "AKIDSTATIC", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "static-secret", 1);
  auto keys = p.NewControllerToken(Context::Background(), {});
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  auto creds = std::dynamic_pointer_cast<const Credentials>(*keys);
  EXPECT_EQ(*creds->access_key_id, "AKIDSTATIC");
  // Static keys never expire, so the cache always treats them as expired.
  EXPECT_LT(creds->GetDuration(), Duration::zero());
  // With these keys still set, the chain would find them first and the web identity step would
  // prove nothing.
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");

  // The file ends in a newline while the token known to the server has none, and the exchange must
  // still succeed.
  std::ofstream(*dir_ / "token") << "kube-token\n";
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", (*dir_ / "token").c_str(), 1);
  setenv("AWS_ROLE_ARN", kRole, 1);
  auto web = p.NewControllerToken(Context::Background(), {});
  ASSERT_TRUE(web.ok()) << web.error().text();
  EXPECT_TRUE(
      std::dynamic_pointer_cast<const Credentials>(*web)->access_key_id->starts_with("ASIA"));

  std::ofstream(*dir_ / "credentials") << "[default]\naws_access_key_id = AKIDFILE\n"
                                          "aws_secret_access_key = s\n";
  // AWS_ROLE_ARN stays set, so the role alone must not select web identity once the token file
  // variable is gone.
  unsetenv("AWS_WEB_IDENTITY_TOKEN_FILE");
  setenv("AWS_SHARED_CREDENTIALS_FILE", (*dir_ / "credentials").c_str(), 1);
  auto file = p.NewControllerToken(Context::Background(), {});
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(*std::dynamic_pointer_cast<const Credentials>(*file)->access_key_id, "AKIDFILE");
}

// Runs the last source of the chain against its own loopback metadata server, which lives until
// the end of the test.
TEST_F(AWSProviderTest, InstanceRoleThroughIMDSv2) {
  auto imds = test::cloud::IMDSStandIn::Start("ASIANODE", "s");
  ASSERT_TRUE(imds);
  setenv("AWS_REGION", "us-east-1", 1);
  // Undoes the setting from SetUp for this test only. The next SetUp turns the metadata service
  // off again.
  unsetenv("AWS_EC2_METADATA_DISABLED");
  // The added slash checks that an endpoint ending in "/" still gives working request paths.
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", (imds->url() + "/").c_str(), 1);
  auto token = MakeProvider().NewControllerToken(Context::Background(), {});
  // Unset before the first assertion on the result, because a failing ASSERT returns at once and
  // would leave the variable set for later tests.
  unsetenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  ASSERT_TRUE(token.ok()) << token.error().text();
  auto creds = std::dynamic_pointer_cast<const Credentials>(*token);
  EXPECT_EQ(*creds->access_key_id, "ASIANODE");
  EXPECT_GT(creds->GetDuration(), std::chrono::hours(24));
  // IMDSv2 takes three requests: a session token, the role name, then the credentials of that
  // role. Another count means that a step was skipped or repeated.
  EXPECT_EQ(imds->requests().size(), 3u);
}

// For a private registry the parsed key is the region, so accounts 123456789012 and 999 in
// eu-west-1 share one key. For ECR Public the key is the host, and the region is us-east-1.
TEST_F(AWSProviderTest, RegistryKeys) {
  Provider p = MakeProvider();
  struct Case {
    std::string name, repository, want_key, want_region, want_error;
  };
  // kRegistryPattern has no anchor at the start, so "mirror.1.dkr.ecr..." passes, and its optional
  // port group takes ":443". The $ rejects anything after the domain, such as ".c", and the
  // escaped dot before "dkr" rejects "1xdkr".
  std::vector<Case> cases = {
      {"public ECR", "public.ecr.aws/org/app", "public.ecr.aws", "us-east-1", ""},
      {"private ECR", "123456789012.dkr.ecr.eu-west-1.amazonaws.com/app", "eu-west-1", "eu-west-1",
       ""},
      {"other account same region", "999.dkr.ecr.eu-west-1.amazonaws.com/x", "eu-west-1",
       "eu-west-1", ""},
      {"china", "1.dkr.ecr.cn-north-1.amazonaws.com.cn/x", "cn-north-1", "cn-north-1", ""},
      {"fips with port", "1.dkr.ecr-fips.us-east-1.amazonaws.com:443/x", "us-east-1", "us-east-1",
       ""},
      {"prefix before the account", "mirror.1.dkr.ecr.us-east-1.amazonaws.com/x", "us-east-1",
       "us-east-1", ""},
      {"ECR name inside another host", "1.dkr.ecr.us-east-1.amazonaws.com.attacker.example/x", "",
       "",
       "invalid AWS registry: '1.dkr.ecr.us-east-1.amazonaws.com.attacker.example'. must match "},
      {"not ECR", "ghcr.io/org/app", "", "", "invalid AWS registry: 'ghcr.io'. must match "},
      {"query before the account", "x?.1.dkr.ecr.us-east-1.amazonaws.com", "", "",
       "failed to parse artifact repository"},
      {"text after the AWS domain", "1.dkr.ecr.us-east-1.amazonaws.com.c/x", "", "",
       "invalid AWS registry: '1.dkr.ecr.us-east-1.amazonaws.com.c'. must match "},
      {"any character before dkr", "1xdkr.ecr.us-east-1.amazonaws.com/x", "", "",
       "invalid AWS registry: '1xdkr.ecr.us-east-1.amazonaws.com'. must match "},
  };
  // Both methods run on the same repository and must agree: either both succeed or both fail.
  for (const auto& c : cases) {
    auto key = p.ParseArtifactRepository(c.repository);
    auto opts = p.GetAccessTokenOptionsForArtifactRepository(c.repository);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(key.ok()) << c.name;
      // Only the start is compared, since the message goes on with the full pattern or with
      // details of the parse failure.
      EXPECT_TRUE(key.error().text().starts_with(c.want_error))
          << c.name << ": " << key.error().text();
      EXPECT_FALSE(opts.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().text();
    EXPECT_EQ(*key, c.want_key) << c.name;
    ASSERT_TRUE(opts.ok()) << c.name;
    // An option list cannot be inspected directly, so ApplyOptions turns it into settings from
    // which the region is read.
    EXPECT_EQ(ApplyOptions(*opts).sts_region, c.want_region) << c.name;
  }
}

TEST_F(AWSProviderTest, RegistryCredentials) {
  Provider p = MakeProvider();
  auto creds = Exchange(p);
  ASSERT_NE(creds, nullptr);
  // An empty override_action leaves the server's normal answer in place. An empty want_error means
  // success, except for "denied", which the loop handles by name.
  struct Case {
    std::string name, registry;
    std::string override_action;
    std::string override_body;
    std::string want_user, want_password, want_error;
  };
  // Builds an otherwise valid answer around the given user and password text, so a case can vary
  // that text alone. 1.9e9 seconds after the Unix epoch falls in 2030, which satisfies the expiry
  // check that "empty password" reaches.
  auto token = [](const std::string& text) {
    return platform::json::Json{
        {"authorizationData",
         {{{"authorizationToken", platform::core::Base64Encode(text)}, {"expiresAt", 1.9e9}}}}}
        .dump();
  };
  // "no token" has an expiry and "no expiry" has a token, so each error can be tied to one field.
  // "AWS:" has one colon and gives user "AWS" with an empty password, while "AWS:a:b" has two and
  // is refused.
  std::vector<Case> cases = {
      {"private", "eu-west-1", "", "", "AWS", "ecr-password", ""},
      {"public", "public.ecr.aws", "", "", "AWS", "ecr-password", ""},
      {"no data", "eu-west-1", "GetAuthorizationToken", R"({"authorizationData":[]})", "", "",
       "no authorization data returned"},
      {"no token", "eu-west-1", "GetAuthorizationToken",
       R"({"authorizationData":[{"expiresAt":1}]})", "", "", "authorization token is nil"},
      {"no expiry", "eu-west-1", "GetAuthorizationToken",
       R"({"authorizationData":[{"authorizationToken":"QVdTOng="}]})", "", "",
       "authorization token expiration is nil"},
      {"two colons", "eu-west-1", "GetAuthorizationToken", token("AWS:a:b"), "", "",
       "invalid authorization token format"},
      {"empty password", "eu-west-1", "GetAuthorizationToken", token("AWS:"), "AWS", "", ""},
      {"bad base64", "eu-west-1", "GetAuthorizationToken",
       R"({"authorizationData":[{"authorizationToken":"@@","expiresAt":1}]})", "", "",
       "failed to parse authorization token: illegal base64 data at input byte 0"},
      {"denied", "eu-west-1", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The status stays 200, so the expected errors must come from reading the body and not from
    // the HTTP status.
    if (!c.override_action.empty())
      standin_->OverrideAnswer(c.override_action, 200, c.override_body);
    TokenPtr use = creds;
    if (c.name == "denied") {
      // Works on a copy, because creds is shared by all the cases. The key ID stays valid and only
      // the secret differs, so the server finds the key but not a matching signature.
      auto bad = std::make_shared<Credentials>(*creds);
      bad->secret_access_key = "wrong";
      use = bad;
    }
    auto out = p.NewArtifactRegistryCredentials(Context::Background(), c.registry, use, {});
    // Cleared before any assertion, since a failing ASSERT would leave the override on the server
    // that later tests share.
    standin_->ClearOverrides();
    if (c.name == "denied") {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().text(),
                "operation error ECR: GetAuthorizationToken, https response error StatusCode: "
                "403, api error UnrecognizedClientException: signature does not match");
      continue;
    }
    if (!c.want_error.empty()) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ((*out)->username, c.want_user) << c.name;
    EXPECT_EQ((*out)->password, c.want_password) << c.name;
    EXPECT_GT((*out)->GetDuration(), std::chrono::hours(1)) << c.name;
    auto calls = standin_->calls();
    // A private registry key is itself the region the request must be signed for, while
    // "public.ecr.aws" has to be mapped to us-east-1.
    EXPECT_EQ(calls.back().region, c.registry == "public.ecr.aws" ? "us-east-1" : c.registry)
        << c.name;
  }
}

TEST_F(AWSProviderTest, EKSConnectionSettings) {
  Provider p = MakeProvider();
  auto creds = Exchange(p);
  ASSERT_NE(creds, nullptr);
  // The capitals in the host are deliberate: a case below gives the same address in lower case.
  standin_->SetCluster("prod", "https://ABC.gr7.eu-west-1.eks.amazonaws.com", "CA-PEM");
  // Listing the options needs no request, as the region is cut out of the ARN. One list comes
  // back, which matches the single token passed to NewRESTConfig below.
  auto lists = p.GetAccessTokenOptionsForCluster({WithClusterResource(kClusterARN)});
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ(ApplyOptions((*lists)[0]).sts_region, "eu-west-1");
  auto bad = p.GetAccessTokenOptionsForCluster({WithClusterResource("prod")});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("invalid EKS cluster ARN: 'prod'. must match "));

  // The describes field says whether the settings may be completed from DescribeCluster or must
  // come from the options alone.
  struct Case {
    std::string name;
    OptionList opts;
    bool describes;
    std::string want_host, want_ca, want_error;
  };
  // "abc.gr7.eu-west-1.eks.amazonaws.com:443" matches the endpoint although scheme, case and port
  // are written differently, and the result keeps the endpoint's spelling. A given CA wins over
  // "CA-PEM". With both address and CA given there is nothing left to look up, so no call is made.
  std::vector<Case> cases = {
      {"described",
       {WithClusterResource(kClusterARN)},
       true,
       "https://ABC.gr7.eu-west-1.eks.amazonaws.com",
       "CA-PEM",
       ""},
      {"address checked against the endpoint",
       {WithClusterResource(kClusterARN),
        WithClusterAddress("abc.gr7.eu-west-1.eks.amazonaws.com:443")},
       true,
       "https://ABC.gr7.eu-west-1.eks.amazonaws.com",
       "CA-PEM",
       ""},
      {"only CA given",
       {WithClusterResource(kClusterARN), WithCAData("MINE")},
       true,
       "https://ABC.gr7.eu-west-1.eks.amazonaws.com",
       "MINE",
       ""},
      {"address and CA given",
       {WithClusterResource(kClusterARN), WithClusterAddress("https://x"), WithCAData("MINE")},
       false,
       "https://x",
       "MINE",
       ""},
      {"address mismatch",
       {WithClusterResource(kClusterARN), WithClusterAddress("https://other")},
       true,
       "",
       "",
       "EKS endpoint 'https://ABC.gr7.eu-west-1.eks.amazonaws.com' does not match specified "
       "address: 'https://other'"},
      {"unknown cluster",
       {WithClusterResource("arn:aws:eks:eu-west-1:1:cluster/nope")},
       true,
       "",
       "",
       "failed to describe EKS cluster 'arn:aws:eks:eu-west-1:1:cluster/nope': operation error "
       "EKS: DescribeCluster, https response error StatusCode: 404, api error "
       "ResourceNotFoundException: No cluster found for name: nope"},
  };
  for (const auto& c : cases) {
    // The log keeps growing over the cases, so only entries from this index on belong to the
    // current one.
    size_t before = standin_->calls().size();
    auto config = p.NewRESTConfig(Context::Background(), {creds}, c.opts);
    auto calls = standin_->calls();
    bool described = false;
    for (size_t i = before; i < calls.size(); ++i)
      described |= calls[i].action == "DescribeCluster";
    // Checked before the error branch, so the failing cases also prove that they reached
    // DescribeCluster.
    EXPECT_EQ(described, c.describes) << c.name;
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().text();
    EXPECT_EQ((*config)->host, c.want_host) << c.name;
    EXPECT_EQ((*config)->ca_data, c.want_ca) << c.name;
    // The settings live as long as the presigned URL, 900 seconds or 15 minutes, and not as long
    // as the credentials. The lower bound allows a minute for the time the test itself takes.
    EXPECT_GT((*config)->GetDuration(), std::chrono::minutes(14)) << c.name;
    EXPECT_LE((*config)->GetDuration(), std::chrono::minutes(15)) << c.name;
    const std::string& bearer = (*config)->bearer_token;
    ASSERT_TRUE(bearer.starts_with("k8s-aws-v1.")) << c.name;
    // The prefix "k8s-aws-v1." is 11 characters long, and the rest is the encoded URL. The
    // assertion above must come first, because substr throws when the string is shorter than that.
    auto url = platform::core::Base64Decode(bearer.substr(11));
    ASSERT_TRUE(url.ok()) << c.name;
    auto parsed = platform::http::ParseURL(*url);
    ASSERT_TRUE(parsed.ok()) << c.name;
    auto query = platform::http::ParseQuery(parsed->raw_query).value();
    // Indexing a map with a missing key gives an empty string, so an absent parameter shows up as
    // a failed comparison and not as a crash.
    std::map<std::string, std::string> q(query.begin(), query.end());
    EXPECT_EQ(q["Action"], "GetCallerIdentity") << c.name;
    EXPECT_EQ(q["X-Amz-Expires"], "900") << c.name;
    // Both headers are part of the signature, so whoever sends this URL to STS must also send the
    // same x-k8s-aws-id value or the signature will not match.
    EXPECT_EQ(q["X-Amz-SignedHeaders"], "host;x-k8s-aws-id") << c.name;
    // The credential scope starts with the key ID and the date, which change between runs, so only
    // its fixed end is compared.
    EXPECT_TRUE(q["X-Amz-Credential"].ends_with("/eu-west-1/sts/aws4_request")) << c.name;
    // The session token contains "&", so this comparison also proves that it was escaped in the
    // URL. Unescaped, it would be cut at that character.
    EXPECT_EQ(q["X-Amz-Security-Token"], *creds->session_token) << c.name;
  }
}

// Goes through GetRESTConfig and not the provider directly, to cover how the core reads the
// service account, requests its token and wraps the provider's errors. The settings are
// process-wide, hence the reset at both ends.
TEST_F(AWSProviderTest, RemoteClusterThroughTheCoreAtObjectLevel) {
  ResetSettingsForTest();
  EnableObjectLevelWorkloadIdentity();
  auto kube = std::make_shared<testing::FakeKubeClient>();
  // The annotation gives the account a valid role, so GetIdentity has no reason to fail and the
  // refusal must come from STS.
  kube->AddServiceAccount({"deployer", "apps", {{kRoleARNAnnotation, kRole}}});
  standin_->SetCluster("prod", "https://prod.example", "CA");
  // The stand-in accepts the fake API server's tokens for the role.
  Provider p = MakeProvider();
  auto cache = pkg::cache::TokenCache::New(10).value();
  OptionList opts = {WithClient(kube), WithServiceAccountNamespace("apps"),
                     WithServiceAccountName("deployer"), WithClusterResource(kClusterARN),
                     WithCache(cache, {"Kustomization", "app", "apps", "fetch_kubeconfig"})};
  // Tokens issued by the fake API server are not known to STS yet.
  auto refused = GetRESTConfig(Context::Background(), p, opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with(
      "failed to get access token for cluster: failed to create provider access token for "
      "service account 'apps/deployer': operation error STS"));
  auto calls = kube->token_calls();
  // Exactly one token is requested from the API server, and its audience is the one GetAudiences
  // returns.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].audiences, std::vector<std::string>{"sts.amazonaws.com"});
  ResetSettingsForTest();
}

}  // namespace
}  // namespace pkg::auth::aws

namespace pkg::auth::aws {
namespace {

// Needs no fixture, since DefaultEndpoint is checked only for the string it builds.
TEST(AWSEndpointTest, DefaultEndpointsFollowThePartition) {
  struct Case {
    std::string service, region, want;
  };
  // The region alone selects the domain, and "ecr" becomes the host label "api.ecr". "us-iso" is
  // also the beginning of "us-isob-east-1" and "us-isof-south-1", so matching on that much would
  // give those two the wrong domain.
  const std::vector<Case> cases = {
      {"sts", "eu-west-1", "https://sts.eu-west-1.amazonaws.com"},
      {"ecr", "us-gov-west-1", "https://api.ecr.us-gov-west-1.amazonaws.com"},
      {"ecr", "cn-north-1", "https://api.ecr.cn-north-1.amazonaws.com.cn"},
      {"sts", "cn-northwest-1", "https://sts.cn-northwest-1.amazonaws.com.cn"},
      {"eks", "cn-north-1", "https://eks.cn-north-1.amazonaws.com.cn"},
      {"sts", "us-iso-east-1", "https://sts.us-iso-east-1.c2s.ic.gov"},
      {"ecr", "us-isob-east-1", "https://api.ecr.us-isob-east-1.sc2s.sgov.gov"},
      {"eks", "eu-isoe-west-1", "https://eks.eu-isoe-west-1.cloud.adc-e.uk"},
      {"sts", "us-isof-south-1", "https://sts.us-isof-south-1.csp.hci.ic.gov"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultEndpoint(c.service, c.region), c.want) << c.service << " " << c.region;
  }
}

// Puts credentials into the cache first, so that Retrieve can answer from there without contacting
// a cloud service.
TEST(AWSCredentialsProviderTest, RetrievesThroughTheTokenCache) {
  auto cache = pkg::cache::TokenCache::New(10).value();
  OptionList opts = {WithCache(cache, {}), WithSTSRegion("eu-west-1")};
  auto creds = std::make_shared<Credentials>();
  creds->access_key_id = "AKID";
  creds->secret_access_key = "secret";
  creds->session_token = "session";
  // The expiry has to lie ahead, because the cache treats a token with the zero time as already
  // expired.
  creds->expiration = platform::core::Now() + std::chrono::hours(1);
  // The key must be the one the adapter's own lookup computes, so it is built from the same opts.
  // If the two differed, the lookup would miss the stored entry.
  std::string key = BuildAccessTokenCacheKey(Provider(), {}, "", nullptr, opts);
  // The cache is new and empty, so GetOrSet runs the callback and keeps its result.
  ASSERT_TRUE(cache
                  .GetOrSet(Context::Background(), key,
                            [&](const Context&) -> Result<TokenPtr> { return TokenPtr(creds); })
                  .ok());
  CredentialsProvider adapter(Context::Background(), opts);
  auto got = adapter.Retrieve(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->credentials.access_key_id, "AKID");
  EXPECT_EQ(got->credentials.secret_access_key, "secret");
  EXPECT_EQ(got->credentials.session_token, "session");
  EXPECT_TRUE(got->can_expire);
  // This is the check on the expiry that carries weight, as can_expire is already true by default.
  EXPECT_EQ(got->expires, creds->expiration);
}

}  // namespace
}  // namespace pkg::auth::aws
