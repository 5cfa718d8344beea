// The development cluster's guards over TLS: RBAC refuses grants beyond the
// granter's own rights, service-account tokens expire and die with their
// account, discovery needs credentials, the admin kubeconfig stays private
// and plain HTTP stays on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "devcluster/devcluster.h"
#include "devcluster/test_api.h"

namespace devcluster {
namespace {

using test_client::Api;

// Prefix of the RBAC request paths. Cluster-scoped kinds are appended directly; roles and role
// bindings go through "/namespaces/default/".
const std::string kRbac = "/apis/rbac.authorization.k8s.io/v1";

Json Rule(std::vector<std::string> groups, std::vector<std::string> resources,
          std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

Json ClusterRole(const std::string& name, Json rules) {
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "ClusterRole"},
          {"metadata", {{"name", name}}},
          {"rules", std::move(rules)}};
}

// The subject is alice unless a user is given, so most bindings below are grants to the requester
// herself; the bob case covers a grant to someone else.
Json Binding(const std::string& kind, const std::string& name, const std::string& ref_kind,
             const std::string& ref_name, const std::string& user = "alice") {
  Json b = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
            {"kind", kind},
            {"metadata", {{"name", name}}},
            {"subjects", Json::array({{{"kind", "User"}, {"name", user}}})},
            {"roleRef",
             {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", ref_kind}, {"name", ref_name}}}};
  // A RoleBinding names the same namespace as the path it is posted to; a ClusterRoleBinding is
  // cluster-scoped and gets none.
  if (kind == "RoleBinding") b["metadata"]["namespace"] = "default";
  return b;
}

// The tests that use dc_ share one server, so objects left by one test and shifts of the clock
// stay visible to those run after it. New tests need object names of their own.
class SecurityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DevClusterOptions opts;
    opts.controllers = false;
    // The server sees real time plus clock_offset_, which is read on each call, so a test can pass
    // an expiry on a running server without sleeping.
    opts.now = [] { return platform::core::Now() + std::chrono::seconds(clock_offset_.load()); };
    auto dc = DevCluster::Start(opts);
    ASSERT_TRUE(dc.ok()) << dc.error().text();
    // Ownership leaves the smart pointer here; TearDownTestSuite deletes the raw pointer.
    dc_ = std::move(*dc).release();
    trust_.ca_pem = dc_->certificates().ca_cert_pem;
  }
  static void TearDownTestSuite() {
    delete dc_;
    dc_ = nullptr;
  }

  static inline DevCluster* dc_ = nullptr;
  static inline platform::http::TLSConfig trust_;
  // Seconds added to the server's clock. Tests only add to it and nothing resets it. It is atomic
  // so that a test can change it while the server reads it.
  static inline std::atomic<int64_t> clock_offset_{0};
};

// The admin prepares roles, then requests are made as alice, first with plain write access to RBAC
// objects and then with bind and escalate added. Write access alone must not suffice: what a role
// or binding would hand out is compared with what she already holds.
TEST_F(SecurityTest, GrantsNeedTheRightsTheyGrant) {
  Api admin(*dc_, trust_, dc_->admin_token());
  auto as_alice = [&](const std::string& method, const std::string& path, const Json& body,
                      const std::string& type = "application/json") {
    // The admin token authenticates the request, but the header makes the server judge it as
    // alice, so she needs no credentials of her own.
    return admin.Do(method, path, body, type, {{"Impersonate-User", "alice"}});
  };
  // alice may write RBAC objects and read config maps, nothing more.
  ASSERT_EQ(admin
                .Do("POST", kRbac + "/clusterroles",
                    ClusterRole("rbac-writer",
                                Json::array({Rule({"rbac.authorization.k8s.io"},
                                                  {"roles", "rolebindings", "clusterroles",
                                                   "clusterrolebindings"},
                                                  {"create", "update", "patch", "get"}),
                                             Rule({""}, {"configmaps"}, {"get", "list"})})))
                .status,
            201);
  ASSERT_EQ(admin
                .Do("POST", kRbac + "/clusterrolebindings",
                    Binding("ClusterRoleBinding", "alice-rbac", "ClusterRole", "rbac-writer"))
                .status,
            201);
  // The binding cases need an existing role with rights beyond alice's, and she could not create
  // it herself.
  ASSERT_EQ(
      admin
          .Do("POST", kRbac + "/clusterroles",
              ClusterRole("secrets-all", Json::array({Rule({""}, {"secrets"}, {"get", "list"})})))
          .status,
      201);
  // Messages are compared as whole strings, so these pieces must match the server's text exactly,
  // including the newline before the list of missing rules.
  const std::string alice = "user \"alice\" (groups=[\"system:authenticated\"]) ";
  const std::string not_held = "is attempting to grant RBAC permissions not currently held:\n";
  struct Case {
    std::string name, method, path;
    Json body;
    int status;
    std::string message;  // checked when not empty
  };
  // Order matters: the first case creates cm-reader, which later ones patch and bind, and cases[1]
  // and cases[6] are picked by position further down, so add new cases at the end. The expected
  // lists name just what alice lacks: asking for get and list on secrets and configmaps reports
  // secrets alone, because rbac-writer already gives her both verbs on configmaps.
  std::vector<Case> cases = {
      {"role within the granter's rights", "POST", kRbac + "/clusterroles",
       ClusterRole("cm-reader", Json::array({Rule({""}, {"configmaps"}, {"get"})})), 201, ""},
      {"role beyond them", "POST", kRbac + "/clusterroles",
       ClusterRole("secret-reader",
                   Json::array({Rule({""}, {"secrets", "configmaps"}, {"get", "list"})})),
       403,
       "clusterroles.rbac.authorization.k8s.io \"secret-reader\" is forbidden: " + alice +
           not_held + "{APIGroups:[\"\"], Resources:[\"secrets\"], Verbs:[\"get\" \"list\"]}"},
      {"namespaced role beyond them", "POST", kRbac + "/namespaces/default/roles",
       Json{{"apiVersion", "rbac.authorization.k8s.io/v1"},
            {"kind", "Role"},
            {"metadata", {{"name", "pods"}, {"namespace", "default"}}},
            {"rules", Json::array({Rule({""}, {"pods"}, {"delete"}),
                                   {{"apiGroups", {"apps"}},
                                    {"resources", {"deployments"}},
                                    {"resourceNames", {"web"}},
                                    {"verbs", {"get"}}}})}},
       403,
       "roles.rbac.authorization.k8s.io \"pods\" is forbidden: " + alice + not_held +
           "{APIGroups:[\"\"], Resources:[\"pods\"], Verbs:[\"delete\"]}\n"
           "{APIGroups:[\"apps\"], Resources:[\"deployments\"], ResourceNames:[\"web\"], "
           "Verbs:[\"get\"]}"},
      {"role widened by a merge patch", "PATCH", kRbac + "/clusterroles/cm-reader",
       Json{{"rules", Json::array({Rule({"*"}, {"*"}, {"*"})})}}, 403,
       "clusterroles.rbac.authorization.k8s.io \"cm-reader\" is forbidden: " + alice + not_held +
           "{APIGroups:[\"*\"], Resources:[\"*\"], Verbs:[\"*\"]}"},
      {"aggregated role", "POST", kRbac + "/clusterroles",
       Json{{"apiVersion", "rbac.authorization.k8s.io/v1"},
            {"kind", "ClusterRole"},
            {"metadata", {{"name", "gather"}}},
            {"aggregationRule",
             {{"clusterRoleSelectors", Json::array({{{"matchLabels", {{"x", "y"}}}}})}}}},
       403,
       "clusterroles.rbac.authorization.k8s.io \"gather\" is forbidden: must have cluster-admin "
       "privileges to use the aggregationRule"},
      {"binding to a role within the granter's rights", "POST", kRbac + "/clusterrolebindings",
       Binding("ClusterRoleBinding", "alice-cm", "ClusterRole", "cm-reader"), 201, ""},
      {"binding itself to more", "POST", kRbac + "/clusterrolebindings",
       Binding("ClusterRoleBinding", "alice-secrets", "ClusterRole", "secrets-all"), 403,
       "clusterrolebindings.rbac.authorization.k8s.io \"alice-secrets\" is forbidden: " + alice +
           not_held + "{APIGroups:[\"\"], Resources:[\"secrets\"], Verbs:[\"get\" \"list\"]}"},
      {"binding in a namespace to more", "POST", kRbac + "/namespaces/default/rolebindings",
       Binding("RoleBinding", "bob-secrets", "ClusterRole", "secrets-all", "bob"), 403,
       "rolebindings.rbac.authorization.k8s.io \"bob-secrets\" is forbidden: " + alice + not_held +
           "{APIGroups:[\"\"], Resources:[\"secrets\"], Verbs:[\"get\" \"list\"]}"},
      {"binding to a missing role", "POST", kRbac + "/namespaces/default/rolebindings",
       Binding("RoleBinding", "ghost", "ClusterRole", "missing"), 403,
       "rolebindings.rbac.authorization.k8s.io \"ghost\" is forbidden: "
       "clusterroles.rbac.authorization.k8s.io \"missing\" not found"},
  };
  for (const auto& c : cases) {
    auto r = as_alice(c.method, c.path, c.body,
                      c.method == "PATCH" ? "application/merge-patch+json" : "application/json");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body.value("message", ""), c.message) << c.name;
    }
  }
  // Server-side apply creates an object whose name does not exist yet, so it is another way to
  // make a role and must meet the same check. alice holds nothing on nodes.
  auto apply = as_alice("PATCH", kRbac + "/clusterroles/applied?fieldManager=alice",
                        "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\n"
                        "metadata:\n  name: applied\nrules:\n- apiGroups: [\"\"]\n"
                        "  resources: [nodes]\n  verbs: [get]\n",
                        "application/apply-patch+yaml");
  EXPECT_EQ(apply.status, 403) << apply.text;

  // The escalate and bind verbs lift the check for what they name.
  ASSERT_EQ(
      admin
          .Do("POST", kRbac + "/clusterroles",
              ClusterRole("grantor", Json::array({{{"apiGroups", {"rbac.authorization.k8s.io"}},
                                                   {"resources", {"clusterroles"}},
                                                   {"resourceNames", {"secrets-all"}},
                                                   {"verbs", {"bind"}}},
                                                  {{"apiGroups", {"rbac.authorization.k8s.io"}},
                                                   {"resources", {"clusterroles"}},
                                                   {"resourceNames", {"secret-reader"}},
                                                   {"verbs", {"escalate"}}}})))
          .status,
      201);
  // Rights from several bindings add up: alice keeps rbac-writer and gains bind on secrets-all and
  // escalate on secret-reader. The resourceNames keep both verbs from reaching other roles.
  ASSERT_EQ(admin
                .Do("POST", kRbac + "/clusterrolebindings",
                    Binding("ClusterRoleBinding", "alice-grantor", "ClusterRole", "grantor"))
                .status,
            201);
  // cases[1] creates secret-reader and cases[6] binds alice to secrets-all. A refused request must
  // store nothing, so repeating the same POST can return 201 instead of clashing with an existing
  // name.
  for (const auto& c : {cases[1], cases[6]}) {
    auto r = as_alice(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 201) << c.name << " with escalate/bind: " << r.text;
  }
}

TEST_F(SecurityTest, ServiceAccountTokensExpireAndDieWithTheirAccount) {
  Api admin(*dc_, trust_, dc_->admin_token());
  const std::string sas = "/api/v1/namespaces/default/serviceaccounts";
  auto create_account = [&] {
    Json sa = {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "ci"}}}};
    ASSERT_EQ(admin.Do("POST", sas, sa).status, 201);
  };
  // Uses EXPECT because a fatal ASSERT returns without a value, which a lambda returning a string
  // does not allow.
  auto token = [&] {
    auto r = admin.Do("POST", sas + "/ci/token", Json{{"spec", {{"expirationSeconds", 600}}}});
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body["status"].value("token", "");
  };
  // Tries the token on a path that needs credentials: 200 means accepted, 401 rejected. Sending no
  // token at all would give 403, as the discovery test shows.
  auto status_with = [&](const std::string& t) {
    return Api(*dc_, trust_, t).Do("GET", "/api").status;
  };

  create_account();
  std::string first = token();
  EXPECT_EQ(status_with(first), 200);
  // The token was requested for 600 seconds, so at 599 it must still work; the 2 added next make
  // 601, past its end. Real time spent in the test counts as well.
  clock_offset_ += 599;
  EXPECT_EQ(status_with(first), 200);
  clock_offset_ += 2;
  EXPECT_EQ(status_with(first), 401) << "expired token accepted";

  // Issued after the clock moved, so it has its own 600 seconds ahead and the 401 below comes from
  // the deletion, not from expiry.
  std::string second = token();
  EXPECT_EQ(status_with(second), 200);
  ASSERT_EQ(admin.Do("DELETE", sas + "/ci").status, 200);
  EXPECT_EQ(status_with(second), 401) << "token of a deleted account accepted";
  // The name and namespace are the same again, so a token tied to those alone would come back to
  // life here.
  create_account();
  EXPECT_EQ(status_with(second), 401) << "token accepted for a new account of the same name";
  // A fresh token for the new account works, so the 401 above concerns the old token and not the
  // account.
  EXPECT_EQ(status_with(token()), 200);
}

TEST_F(SecurityTest, DiscoveryNeedsCredentials) {
  // Without a token the request counts as system:anonymous and is refused by authorization, hence
  // 403 and not the 401 of a rejected token.
  Api anonymous(*dc_, trust_);
  for (const std::string path : {"/api", "/apis", "/api/v1", "/openapi/v3", "/openapi/v2"}) {
    auto r = anonymous.Do("GET", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body.value("message", ""),
              "forbidden: User \"system:anonymous\" cannot get path \"" + path + "\"");
  }
  for (const std::string path : {"/version", "/livez", "/readyz", "/healthz"}) {
    EXPECT_EQ(anonymous.Do("GET", path).status, 200) << path;
  }
  // The same request succeeds with the admin token, so the refusal of "/apis" above depends on the
  // credentials and not on the path.
  EXPECT_EQ(Api(*dc_, trust_, dc_->admin_token()).Do("GET", "/apis").status, 200);
}

TEST_F(SecurityTest, AdminKubeconfigIsPrivate) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs out of each other's directory.
  fs::path dir = fs::path(::testing::TempDir()) / ("kubeconfig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "admin.kubeconfig").string();
  // Whatever sits at predictable names beside the target is never written through.
  fs::path planted = dir / "planted";
  std::ofstream(planted) << "";
  // Points admin.kubeconfig.tmp, .lock and ~ at one empty file. A write that opened one of these
  // names would follow the link and leave bytes in planted, which the size check would show.
  for (const char* suffix : {".tmp", ".lock", "~"}) fs::create_symlink(planted, path + suffix);
  ::umask(022);
  // An error converts to true, so false means success. Under the umask set just before, a file
  // created with 0666 would end up 0644, so the 0600 expected below has to come from the write
  // itself.
  ASSERT_FALSE(dc_->WriteKubeconfig(path)) << "write failed";
  struct stat st {};
  // lstat does not follow links, so a symlink at the target path fails the regular-file check
  // instead of being judged by what it points to.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(planted), 0u) << "admin credentials written through a planted link";
  fs::remove_all(dir);
}

TEST_F(SecurityTest, PlainHTTPOnlyOnLoopback) {
  struct Case {
    std::string address;
    bool starts;
  };
  // Port 0 lets the system pick a free port, so the servers do not collide. The wildcard addresses
  // listen on all interfaces and must be refused. The last case needs a host with IPv6 loopback.
  for (const auto& c : std::vector<Case>{
           {"0.0.0.0:0", false}, {"[::]:0", false}, {"127.0.0.1:0", true}, {"[::1]:0", true}}) {
    DevClusterOptions opts;
    opts.controllers = false;
    opts.insecure_http = true;
    opts.address = c.address;
    auto dc = DevCluster::Start(opts);
    if (dc.ok()) (*dc)->Stop();
    EXPECT_EQ(dc.ok(), c.starts) << c.address;
    // The error is read just when Start failed as expected. Checking its text tells a refusal of
    // the address from another failure to start.
    if (!c.starts && !dc.ok()) {
      EXPECT_NE(dc.error().text().find("only served on a loopback address"), std::string::npos)
          << dc.error().text();
    }
  }
}

}  // namespace
}  // namespace devcluster
