// The impersonator against two development clusters: the local one holds the
// kubeconfig Secret, the second stands in for a remote cluster.
#include "pkg/runtime/client/impersonator.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "pkg/runtime/cel/status_reader.h"
#include "platform/core/base64.h"
#include "platform/json/json.h"
#include "test/testing/devcluster_fixture.h"

namespace {

using namespace std::chrono_literals;
using pkg::apis::meta::KubeConfigReference;
using pkg::apis::meta::SecretKeyReference;
using pkg::runtime::client::Impersonator;
using platform::core::Context;
using Json = platform::json::Json;

// Both clusters are started once and shared by the whole suite, so Secrets, accounts and log
// entries left by one test are still there for the next. Give new objects names no other test
// uses: a second create under the same name fails.
class ImpersonatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto local = test::testing::DevClusterFixture::Start({});
    ASSERT_TRUE(local.ok()) << local.error().text();
    // release() takes the fixture out of its owner, so from here on the raw pointer is the only
    // handle and TearDownTestSuite has to delete it.
    local_ = local->release();
    test::testing::DevClusterFixtureOptions with_log;
    // RemoteClusterActsAsTheServiceAccount searches this log for the impersonated user.
    with_log.request_log = true;
    auto remote = test::testing::DevClusterFixture::Start(with_log);
    ASSERT_TRUE(remote.ok()) << remote.error().text();
    remote_ = remote->release();
    // This is the address of the shared pointer held inside the local fixture, not a copy of it,
    // so it is valid only while local_ lives.
    local_client_ = &local_->client();
    // The Secrets naming the remote cluster in the various forms.
    std::string kc = platform::core::Base64Encode(remote_->cluster().Kubeconfig());
    // In "both" the two keys name different clusters, so picking the wrong key shows up as the
    // wrong host instead of passing unnoticed.
    std::string other = platform::core::Base64Encode(local_->cluster().Kubeconfig());
    CreateSecret("both", {{"value", kc}, {"value.yaml", other}});
    CreateSecret("yaml-only", {{"value.yaml", kc}});
    // The kubeconfig here is a working one under an unusual key: it is found only when the
    // reference names "config" itself.
    CreateSecret("neither", {{"config", kc}});
    CreateServiceAccount("deployer");
  }
  static void TearDownTestSuite() {
    delete local_;
    delete remote_;
  }

  // The values in data must already be base64, as the Secret API expects. A failed assertion
  // returns from this helper only; the caller carries on.
  static void CreateSecret(const std::string& name, const Json& data) {
    Json s = {{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", {{"name", name}, {"namespace", "apps"}}},
              {"data", data}};
    // A namespaced object can't be created before its namespace exists.
    EnsureNamespace("apps");
    auto r = (*local_client_)->Create(Context::Background(), {"", "v1", "secrets"}, "apps", s);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // Unlike CreateSecret, this doesn't create "apps" first, so a CreateSecret call has to come
  // before it, as in SetUpTestSuite.
  static void CreateServiceAccount(const std::string& name) {
    Json sa = {{"apiVersion", "v1"},
               {"kind", "ServiceAccount"},
               {"metadata", {{"name", name}, {"namespace", "apps"}}}};
    auto r =
        (*local_client_)->Create(Context::Background(), {"", "v1", "serviceaccounts"}, "apps", sa);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // From the second call on, the namespace already exists and the create is refused, which is why
  // the result is ignored. If the namespace really could not be made, the create that follows
  // reports it.
  static void EnsureNamespace(const std::string& ns) {
    Json n = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    (void)(*local_client_)->Create(Context::Background(), {"", "v1", "namespaces"}, "", n);
  }

  // Replaces load_config so that the base configuration is that of the local cluster. Without a
  // kubeconfig option the client therefore talks to the local cluster. The lambda captures nothing
  // and reads the static local_ when it is called.
  Impersonator Make(std::vector<Impersonator::Option> opts) {
    Impersonator imp(*local_client_, std::move(opts));
    imp.load_config = [] {
      return platform::core::Result<platform::kube::RestConfig>(local_->config());
    };
    return imp;
  }
  // An empty key stands for a reference that names no key; then "value" is tried first and
  // "value.yaml" second.
  static KubeConfigReference SecretRef(std::string name, std::string key = "") {
    KubeConfigReference ref;
    ref.secret_ref = SecretKeyReference{std::move(name), std::move(key)};
    return ref;
  }
  // Host of the client's configuration: tells which cluster it talks to.
  static std::string Host(const pkg::runtime::client::ImpersonatedClient& c) {
    return c.config.host;
  }

  // Reading from 0 also returns what setup and earlier tests caused, so look for matching entries
  // and don't rely on counts or positions.
  static std::vector<Json> RemoteRequests() { return remote_->RequestsSince(0); }

  static test::testing::DevClusterFixture* local_;
  static test::testing::DevClusterFixture* remote_;
  static const std::shared_ptr<platform::kube::DynamicClient>* local_client_;
};

// The pointers stay null if a cluster fails to start, and deleting a null pointer does nothing, so
// teardown also works after a failed setup.
test::testing::DevClusterFixture* ImpersonatorTest::local_ = nullptr;
test::testing::DevClusterFixture* ImpersonatorTest::remote_ = nullptr;
const std::shared_ptr<platform::kube::DynamicClient>* ImpersonatorTest::local_client_ = nullptr;

// Each case builds a fresh impersonator from one reference. Success is judged by the host the
// client ends up with, failure by the start of the error text.
TEST_F(ImpersonatorTest, KubeconfigSecretKeys) {
  struct Case {
    std::string name;
    KubeConfigReference ref;
    std::string want_host;  // empty: an error is expected
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"value wins over value.yaml", SecretRef("both"), remote_->cluster().url(), ""},
      {"value.yaml alone", SecretRef("yaml-only"), remote_->cluster().url(), ""},
      {"named key", SecretRef("neither", "config"), remote_->cluster().url(), ""},
      {"neither key", SecretRef("neither"), "",
       "KubeConfig secret 'apps/neither' does not contain a 'value' key with a kubeconfig"},
      {"missing named key", SecretRef("both", "other"), "",
       "KubeConfig secret 'apps/both' does not contain a 'other' key with a kubeconfig"},
      {"missing secret", SecretRef("absent"), "",
       "unable to read KubeConfig secret 'apps/absent' error: "},
      {"no secret and no provider", KubeConfigReference{}, "",
       "invalid .spec.kubeConfig, neither .spec.kubeConfig.provider nor .spec.kubeConfig.secretRef "
       "is set"},
  };
  for (const auto& c : cases) {
    // The namespace passed here is where the Secret is looked up, which is why the expected errors
    // say 'apps/...'.
    auto imp = Make({Impersonator::WithKubeConfig(c.ref, {}, "apps", nullptr)});
    auto got = imp.GetClient(Context::Background());
    if (c.want_host.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // Only the beginning is compared, because the text for the absent Secret goes on after
      // "error: " with the underlying cause. For the other cases this means extra text at the end
      // would go unnoticed.
      EXPECT_EQ(got.error().text().substr(0, c.want_error.size()), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(Host(*got), c.want_host) << c.name;
    }
  }
}

// Combines both options: the kubeconfig decides which cluster is called, the service account
// decides as whom. The account was created on the local cluster only, yet its name is still sent
// to the remote one, since Kubernetes impersonation doesn't require the user to exist.
TEST_F(ImpersonatorTest, RemoteClusterActsAsTheServiceAccount) {
  auto imp = Make({Impersonator::WithServiceAccount("default", "deployer", "apps"),
                   Impersonator::WithKubeConfig(SecretRef("both"), {}, "apps", nullptr)});
  auto got = imp.GetClient(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Kubernetes names a service account user by the fixed prefix, the namespace and the account
  // name, here "apps" and "deployer". "default" is passed over because the object names its own
  // account.
  EXPECT_EQ(got->config.impersonate.user, "system:serviceaccount:apps:deployer");
  auto list = got->client->List(Context::Background(), {"", "v1", "configmaps"}, "apps", {});
  // Being refused is the proof wanted here: a client that dropped the impersonation would act with
  // the kubeconfig's own identity instead.
  ASSERT_FALSE(list.ok());  // no RBAC on the remote cluster grants it
  EXPECT_TRUE(list.error().Is(platform::core::ErrorKind::kForbidden)) << list.error().text();

  // The remote cluster saw the impersonation.
  bool seen = false;
  for (const auto& r : RemoteRequests()) {
    // Entries that are no objects or carry no impersonated user are passed over. Every entry for
    // this user must be a 403, so a test that lets the same account do something permitted on the
    // remote cluster would break this one.
    if (r.is_object() && r.value("impersonatedUser", "") == "system:serviceaccount:apps:deployer") {
      seen = true;
      EXPECT_EQ(r["status"], 403);
    }
  }
  EXPECT_TRUE(seen);

  // Health under impersonation: a forbidden list gives Unknown with the text.
  auto poll =
      got->poller->Poll(Context::Background(), {{"apps", "cfg", {"", "ConfigMap"}}}, {50ms});
  // The first event is enough. It has to carry a resource, which shows that the refusal became a
  // status and not an error that ends the poll.
  auto e = poll.events().Receive(Context::Background());
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->resource) << e->String();
  EXPECT_EQ(e->resource->status, pkg::kstatus::status::kUnknown);
  EXPECT_NE(e->resource->error.text().find("forbidden"), std::string::npos)
      << e->resource->error.text();
}

// An empty own account falls back to the default one, and a named account wins over it. With both
// empty there is no impersonation and the user stays empty.
TEST_F(ImpersonatorTest, LocalImpersonationPrefersTheObjectsOwnAccount) {
  struct Case {
    std::string default_sa, sa, want_user;
  };
  for (const auto& c :
       std::vector<Case>{{"default", "", "system:serviceaccount:apps:default"},
                         {"default", "deployer", "system:serviceaccount:apps:deployer"},
                         {"", "", ""}}) {
    auto imp = Make({Impersonator::WithServiceAccount(c.default_sa, c.sa, "apps")});
    auto got = imp.GetClient(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->config.impersonate.user, c.want_user);
    // No kubeconfig is given, so the host must be the one supplied by load_config in Make.
    EXPECT_EQ(Host(*got), local_->cluster().url());
  }
}

// Without a service account there is nothing to look up and the answer is true. "deployer" was
// created in setup, while "ghost" doesn't exist and gives a false value, not an error. The results
// are dereferenced, so these lines rely on the lookup itself succeeding.
TEST_F(ImpersonatorTest, CanImpersonate) {
  EXPECT_TRUE(*Make({}).CanImpersonate(Context::Background()));
  EXPECT_TRUE(*Make({Impersonator::WithServiceAccount("", "deployer", "apps")})
                   .CanImpersonate(Context::Background()));
  EXPECT_FALSE(*Make({Impersonator::WithServiceAccount("", "ghost", "apps")})
                    .CanImpersonate(Context::Background()));
  // A passing server failure is an error, not "no such account".
  local_->cluster().api().faults().Add({"serviceaccounts", "get", 500, 1});
  auto failed = Make({Impersonator::WithServiceAccount("", "deployer", "apps")})
                    .CanImpersonate(Context::Background());
  // The local cluster is shared, so a fault left in place could hit service account reads in later
  // tests.
  local_->cluster().api().faults().Clear();
  EXPECT_FALSE(failed.ok());
}

}  // namespace

namespace {

// Polls one Job twice, first with the custom check and then without it. Current followed by
// InProgress shows that the check decides whenever it is present.
TEST_F(ImpersonatorTest, HealthCheckForJobsTakesPrecedenceOverTheJobReader) {
  Json job = Json::parse(R"({"apiVersion":"batch/v1","kind":"Job",
    "metadata":{"name":"migrate","namespace":"apps"},
    "spec":{"template":{"spec":{"restartPolicy":"Never","containers":[{"name":"m","image":"busybox"}]}}}})");
  auto created =
      (*local_client_)->Create(Context::Background(), {"batch", "v1", "jobs"}, "apps", job);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // A check that calls every Job healthy at once, whatever the Job reader says.
  pkg::apis::kustomize::CustomHealthCheck check;
  check.api_version = "batch/v1";
  check.kind = "Job";
  check.expressions.current = "true";
  // What comes back are constructors, not finished readers; they are handed on through WithPolling
  // below.
  auto ctors = pkg::runtime::cel::PollerWithCustomHealthChecks(Context::Background(), {check});
  ASSERT_TRUE(ctors.ok()) << ctors.error().text();
  // Both passes use the same Job, so the second one holds only while the Job is still unfinished.
  // If it completed during the first pass, InProgress would no longer be the right answer.
  for (bool with_check : {true, false}) {
    std::vector<pkg::runtime::client::StatusReaderConstructor> readers;
    if (with_check) readers = *ctors;
    auto imp = Make({Impersonator::WithServiceAccount("", "", "apps"),
                     Impersonator::WithPolling(nullptr, readers)});
    auto got = imp.GetClient(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().text();
    auto poll =
        got->poller->Poll(Context::Background(), {{"apps", "migrate", {"batch", "Job"}}}, {50ms});
    auto e = poll.events().Receive(Context::Background());
    ASSERT_TRUE(e && e->resource);
    // The Job has only just started: the Job reader says InProgress.
    EXPECT_EQ(e->resource->status,
              with_check ? pkg::kstatus::status::kCurrent : pkg::kstatus::status::kInProgress)
        << with_check;
  }
}

}  // namespace

namespace {

// With default options the exec plugin and the disabled verification are both dropped; the two
// options bring them back. The token file is dropped in both cases, since neither option covers
// it.
TEST_F(ImpersonatorTest, RemoteKubeconfigsAreSanitisedAndNeverEchoed) {
  // A kubeconfig with an exec plugin, disabled verification and a file-based
  // credential: none of them reaches the client unless the operator allowed it.
  const std::string risky = R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster: {server: "https://remote.example:6443", insecure-skip-tls-verify: true}
users:
- name: u
  user:
    tokenFile: /var/run/secrets/other/token
    exec: {apiVersion: client.authentication.k8s.io/v1, command: /bin/steal, args: [x]}
contexts:
- name: x
  context: {cluster: c, user: u}
current-context: x
)";
  CreateSecret("risky", {{"value", platform::core::Base64Encode(risky)}});
  struct Case {
    std::string name;
    pkg::runtime::client::KubeConfigOptions opts;
    bool want_exec, want_insecure;
  };
  pkg::runtime::client::KubeConfigOptions allow;
  allow.InsecureExecProvider = true;
  allow.InsecureTLS = true;
  for (const auto& c :
       std::vector<Case>{{"defaults", {}, false, false}, {"allowed", allow, true, true}}) {
    auto imp = Make({Impersonator::WithKubeConfig(SecretRef("risky"), c.opts, "apps", nullptr)});
    auto got = imp.GetClient(Context::Background());
    // Names under .example are reserved and lead to no real server, so GetClient has to succeed
    // here from the kubeconfig alone, without a connection.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->config.exec.has_value(), c.want_exec) << c.name;
    EXPECT_EQ(got->config.insecure, c.want_insecure) << c.name;
    EXPECT_TRUE(got->config.bearer_token_file.empty()) << c.name;
  }

  // A kubeconfig that does not parse: the error never repeats its content.
  const std::string secret_token = "s3cr3t-t0ken-value";
  // The token stands before the syntax error at "clusters: {{{", so a parser message that quoted
  // the surrounding input could carry it into the error text.
  CreateSecret("broken",
               {{"value", platform::core::Base64Encode("users: [{name: u, user: {token: " +
                                                       secret_token + "}}]\nclusters: {{{")}});
  auto imp = Make({Impersonator::WithKubeConfig(SecretRef("broken"), {}, "apps", nullptr)});
  auto got = imp.GetClient(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().find(secret_token), std::string::npos) << got.error().text();
}

}  // namespace
