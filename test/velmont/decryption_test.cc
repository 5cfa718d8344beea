// velmont with SOPS decryption, as a process against a development cluster:
// Secrets encrypted for keys made by age-keygen, an encrypted patch file and
// an encrypted env file of a secret generator, all applied as plain data;
// Secrets encrypted for an Azure Key Vault key and a Google Cloud KMS key,
// opened through the loopback stand-ins of those services with the
// decryption Secret's credential entries; a key the decryption Secret lacks
// fails the build with the whole error chain; no plain value or key reaches conditions, events or
// logs, and no working directory is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/core/base64.h"
#include "platform/digest/digest.h"
#include "platform/http/testing/test_ca.h"
#include "test/cloud/azure_standin.h"
#include "test/cloud/gcp_standin.h"
#include "test/sops/encryptor.h"
#include "test/testing/kubectl.h"
#include "test/testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::core::Base64Encode;
using platform::sops::Format;
using test::testing::Binary;
using test::testing::Eventually;
using test::testing::Process;
using test::testing::Ran;
using test::testing::ReadFile;

constexpr char kSourceHost[] = "http://tovrin.quarvel-system.svc.cluster.local.";
// Plain values that must reach the applied objects and nothing else.
constexpr char kPassword[] = "hunter2-db-password";
constexpr char kToken[] = "t0ps3cret-env-token";
constexpr char kLevel[] = "patched-s3cret-level";
constexpr char kPgpPassword[] = "pgp-sealed-password";
constexpr char kAzurePassword[] = "key-vault-sealed-password";
constexpr char kGooglePassword[] = "cloud-kms-sealed-password";
constexpr char kAzureClientSecret[] = "entra-client-s3cret";
// Serves both as the recipient of the Google document and as the value by which the key service
// callback tells the two clouds apart.
constexpr char kKMSResource[] = "projects/p/locations/global/keyRings/r/cryptoKeys/velmont";

// Owns the processes and servers the tests share. The static members are filled in SetUpTestSuite
// in dependency order and released by hand in TearDownTestSuite; the static helpers build sources,
// Kustomizations and encrypted documents on top of them.
class DecryptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two simultaneous runs of the test program out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("velmont-sops-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_ + "/artifacts");
    // Becomes the program's TMPDIR. Nothing else writes here, so an entry left in it at the end of
    // a test came from velmont or a tool it ran.
    fs::create_directories(dir_ + "/tmp");
    // Two independent age keys: key_ goes into a decryption Secret, while stranger_ is used just
    // as a recipient, so documents encrypted for it cannot be opened by the program.
    for (auto* key : {&key_, &stranger_}) {
      auto k = test_sops::GenerateAgeKey();
      ASSERT_TRUE(k.ok()) << k.error().text();
      *key = *k;
    }
    fs::create_directories(dir_ + "/gnupg");
    // GnuPG complains about a home directory that other users can enter, so access is limited to
    // the owner before a key is generated in it.
    fs::permissions(dir_ + "/gnupg", fs::perms::owner_all);
    auto pgp = test_sops::GeneratePgpKey(dir_ + "/gnupg", "velmont-e2e");
    ASSERT_TRUE(pgp.ok()) << pgp.error().text();
    pgp_ = *pgp;
    ca_ = new platform::http::testing::TestCA(platform::http::testing::TestCA::Create().value());
    // The temporary stream is closed at the end of this statement, so the certificate is
    // completely on disk before velmont is started with SSL_CERT_FILE naming it.
    std::ofstream(dir_ + "/ca.pem") << ca_->cert_pem();
    azure_ = test::cloud::AzureStandIn::Start(*ca_).release();
    gcp_ = test::cloud::GCPStandIn::Start(*ca_).release();
    ASSERT_TRUE(azure_ && gcp_);
    cluster_ = new test::testing::Cluster;
    // The definitions under config/crd give the cluster the kinds that Source and Kustomization
    // apply.
    cluster_->Start(dir_, "devcluster", {"--crd-dir", std::string(QV_SOURCE_DIR) + "/config/crd"});
    kubectl_ = new test::testing::Kubectl(cluster_->kubeconfig, dir_);
    artifacts_ =
        new Process({Binary("test/artifactserver/artifactserver"), "--root", dir_ + "/artifacts"},
                    {}, dir_, "artifactserver");
    // Waits for the server's first output, at most 200 rounds of 20ms, about 4 seconds. The first
    // line it prints is taken as its address, which has to be known before velmont's environment
    // is built.
    for (int i = 0; i < 200 && artifacts_->Out().empty(); ++i) std::this_thread::sleep_for(20ms);
    std::string addr = artifacts_->Out().substr(0, artifacts_->Out().find('\n'));
    velmont_ = new Process(
        {Binary("velmont/velmont"), "--metrics-addr=127.0.0.1:0", "--health-addr=127.0.0.1:0",
         "--log-level=debug", "--min-retry-delay=100ms", "--feature-gates=ExternalArtifact=false"},
        {"KUBECONFIG=" + cluster_->kubeconfig, "RUNTIME_NAMESPACE=default",
         "TMPDIR=" + dir_ + "/tmp", "TOVRIN_LOCALHOST=" + addr,
         // The key services' stand-ins: their CA, the Key Vault host and
         // the Cloud KMS endpoint.
         "SSL_CERT_FILE=" + dir_ + "/ca.pem", "QV_TEST_KEYVAULT_HOST=" + azure_->url().substr(8),
         "SOPS_GCP_KMS_ENDPOINT=" + gcp_->url()},
        dir_, "velmont");
    // Tests measure reconciles with time limits, so none may start before the controller is
    // running; on failure the program's own stderr is the message.
    ASSERT_TRUE(velmont_->WaitForLog("Starting workers", 20s)) << velmont_->Err();
  }
  // The program goes first, while the servers it talks to still exist. The agent of the test's own
  // GnuPG home is stopped before the directory holding that home is removed.
  static void TearDownTestSuite() {
    delete velmont_;
    delete artifacts_;
    delete cluster_;
    delete kubectl_;
    delete azure_;
    delete gcp_;
    delete ca_;
    test_sops::StopGpgAgent(dir_ + "/gnupg");
    fs::remove_all(dir_);
  }

  // Gives the Ready condition as "status reason message" on one string, for example "False
  // BuildFailed decryption failed for ...", so tests can match a prefix of it.
  static std::string Ready(const std::string& ns, const std::string& name) {
    return kubectl_->Ready("kustomization/" + name, ns);
  }

  // A source whose artifact is a gzip tar of the files.
  static void Source(const std::string& ns, const std::string& name,
                     const std::map<std::string, std::string>& files) {
    // The directory depends on the name alone and is not emptied first, so a second call with the
    // same name would pack the earlier files as well.
    std::string src = dir_ + "/src-" + name;
    for (const auto& [path, text] : files) {
      fs::create_directories(fs::path(src + "/" + path).parent_path());
      std::ofstream(src + "/" + path) << text;
    }
    std::string archive = dir_ + "/artifacts/" + name + ".tar.gz";
    // With -C and "." the entries are relative to the source directory, so "deploy/secret.yaml"
    // ends up where the Kustomization's path ./deploy looks for it.
    Process tar({"/usr/bin/env", "tar", "-czf", archive, "-C", src, "."}, {}, dir_, "tar-" + name);
    // A fatal assertion leaves just this helper; the calling test carries on and would then fail
    // at its wait for the Ready condition.
    ASSERT_EQ(tar.Wait(30s), 0) << tar.Err();
    // Creates the object with its spec; the artifact follows as a separate patch of the status
    // subresource, playing the part of the source controller, which does not run here.
    kubectl_->Apply("apiVersion: source.belzin/v1\nkind: GitRepository\nmetadata: {name: " + name +
                    ", namespace: " + ns + "}\nspec: {url: 'https://git.example/" + name +
                    ".git', interval: 10m}\n");
    // The digest is computed from the archive just written, so the recorded value and the
    // downloaded bytes agree. The URL names the in-cluster host, and TOVRIN_LOCALHOST leads the
    // download to the local server.
    platform::json::Json status = {
        {"status",
         {{"artifact",
           {{"url", std::string(kSourceHost) + "/" + name + ".tar.gz"},
            {"digest", "sha256:" + platform::digest::Sha256(ReadFile(archive))},
            {"revision", "main@sha1:5555"},
            {"path", name + ".tar.gz"},
            {"lastUpdateTime", "2026-01-01T00:00:00Z"}}}}}};
    Ran r = kubectl_->Run({"patch", "gitrepository", name, "-n", ns, "--subresource=status",
                           "--type=merge", "-p", status.dump()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void Kustomization(const std::string& ns, const std::string& name,
                            const std::string& secret) {
    // The source reference reuses the Kustomization's name, so Source has to be called with the
    // same one. A retry interval of 1s repeats failed passes quickly, while the 10m interval keeps
    // periodic passes out of the test's time frame.
    kubectl_->Apply(
        "apiVersion: kustomize.belzin/v1\nkind: Kustomization\nmetadata: {name: " + name +
        ", namespace: " + ns +
        "}\nspec:\n  interval: 10m\n  retryInterval: 1s\n  prune: true\n  path: ./deploy\n"
        "  sourceRef: {kind: GitRepository, name: " +
        name + "}\n  decryption: {provider: sops, secretRef: {name: " + secret + "}}\n");
  }

  // An encrypted document; only the data fields of Kubernetes objects are
  // encrypted, as users configure it.
  static std::string Encrypt(const std::string& plain, Format format, const std::string& recipient,
                             bool only_data = false) {
    test_sops::EncryptOptions opts;
    opts.groups = {{recipient}};
    opts.gnupg_home = dir_ + "/gnupg";
    // The anchors matter: without them "data" would also match inside "metadata" and the object's
    // name would be encrypted. With them, kind and metadata stay readable and just the values
    // under data or stringData are sealed. An env file has no such parent keys, so it is encrypted
    // with the default rule.
    if (only_data) {
      opts.rule = platform::sops::CryptRule::kEncryptedRegex;
      opts.rule_value = "^(data|stringData)$";
    }
    auto enc = test_sops::Encrypt(plain, format, opts);
    // A fatal assertion cannot be used in a function that returns a value, so a failed encryption
    // is recorded here and an empty document is returned.
    EXPECT_TRUE(enc.ok()) << enc.error().text();
    return enc.ok() ? *enc : "";
  }

  // Reads one entry through a JSONPath and undoes the base64 that Secret data carries. The key is
  // pasted into the path unescaped, so it must not contain a dot. Text that does not decode gives
  // a marker that equals none of the expected values.
  static std::string DecodedSecretValue(const std::string& ns, const std::string& name,
                                        const std::string& key) {
    auto plain =
        platform::core::Base64Decode(kubectl_->Get("secret/" + name, ns, "{.data." + key + "}"));
    return plain.ok() ? *plain : "<not base64>";
  }

  // Keeps failure messages readable by returning at most the last 4000 bytes of stderr: a log of
  // 10000 bytes is cut from offset 6000, one of 4000 or fewer is returned whole.
  static std::string LogTail() {
    std::string log = velmont_->Err();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  static inline std::string dir_;
  static inline test_sops::AgeKey key_, stranger_;
  static inline test_sops::PgpKey pgp_;
  static inline platform::http::testing::TestCA* ca_ = nullptr;
  static inline test::cloud::AzureStandIn* azure_ = nullptr;
  static inline test::cloud::GCPStandIn* gcp_ = nullptr;
  static inline test::testing::Cluster* cluster_ = nullptr;
  static inline test::testing::Kubectl* kubectl_ = nullptr;
  static inline Process* artifacts_ = nullptr;
  static inline Process* velmont_ = nullptr;
};

// Covers the successful build first, then a failing one in the same namespace with the same
// decryption Secret, and searches for leaks after both, so that error texts are searched too.
TEST_F(DecryptionTest, AppliesDecryptedSecretsPatchesAndGeneratedSecrets) {
  const std::string ns = "sops-apps";
  kubectl_->Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n");
  // One Secret holds an age identity and an armored OpenPGP key, so the documents sealed for
  // either can be opened in a single build. Its data field requires base64.
  kubectl_->Apply("apiVersion: v1\nkind: Secret\nmetadata: {name: sops-keys, namespace: " + ns +
                  "}\ndata: {identity.agekey: " + Base64Encode(key_.file) +
                  ", team.asc: " + Base64Encode(pgp_.armored_secret) + "}\n");
  const std::string secret =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\n  namespace: " + ns +
      "\nstringData:\n  password: " + kPassword + "\n";
  const std::string pgp_secret =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: pgp-db\n  namespace: " + ns +
      "\nstringData:\n  password: " + kPgpPassword + "\n";
  // The suffix hash is disabled so that the generated Secret is called exactly "env", the name
  // looked up below. The ConfigMap starts with level "plain" and has no namespace of its own; the
  // encrypted patch replaces the level, and the namespace line places the object.
  Source(ns, "app",
         {{"deploy/kustomization.yaml", "namespace: " + ns +
                                            "\nresources: [secret.yaml, pgp.yaml, config.yaml]\n"
                                            "secretGenerator:\n- name: env\n  envs: [creds.env]\n"
                                            "  options: {disableNameSuffixHash: true}\n"
                                            "patches:\n- path: patch.yaml\n"},
          {"deploy/secret.yaml", Encrypt(secret, Format::kYaml, key_.recipient, true)},
          {"deploy/pgp.yaml", Encrypt(pgp_secret, Format::kYaml, pgp_.fingerprint, true)},
          {"deploy/config.yaml",
           "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: config}\n"
           "data: {level: plain}\n"},
          {"deploy/patch.yaml",
           Encrypt("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: config\ndata:\n  level: " +
                       std::string(kLevel) + "\n",
                   Format::kYaml, key_.recipient, true)},
          {"deploy/creds.env", Encrypt("USER=admin\nTOKEN=" + std::string(kToken) + "\n",
                                       Format::kDotenv, key_.recipient)}});
  Kustomization(ns, "app", "sops-keys");
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "app").starts_with("True"); }))
      << Ready(ns, "app") << "\n"
      << LogTail();

  EXPECT_EQ(DecodedSecretValue(ns, "db", "password"), kPassword);
  EXPECT_EQ(DecodedSecretValue(ns, "pgp-db", "password"), kPgpPassword);
  EXPECT_EQ(DecodedSecretValue(ns, "env", "TOKEN"), kToken);
  EXPECT_EQ(DecodedSecretValue(ns, "env", "USER"), "admin");
  // ConfigMap data is not base64, so this value is compared directly. Finding kLevel instead of
  // "plain" shows that the patch was decrypted before it was applied.
  EXPECT_EQ(kubectl_->Get("configmap/config", ns, "{.data.level}"), kLevel);

  // A document for a key the Secret does not hold: the whole chain, in the
  // Ready condition and a Warning event with its reason.
  const std::string other =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db2\n"
      "  namespace: " +
      ns + "\nstringData:\n  password: " + kPassword + "\n";
  // The decryption Secret is unchanged and has no entry for stranger_, so the document is well
  // formed but cannot be opened.
  Source(ns, "stranger",
         {{"deploy/kustomization.yaml", "resources: [secret.yaml]\n"},
          {"deploy/secret.yaml", Encrypt(other, Format::kYaml, stranger_.recipient, true)}});
  Kustomization(ns, "stranger", "sops-keys");
  // Used as a prefix, because the message goes on after the failed recipient with text that is not
  // compared.
  const std::string want =
      "False BuildFailed decryption failed for 'db2': failed to decrypt and format '" + ns +
      "/db2' Secret data: cannot get sops data key: Failed to get the data key required to "
      "decrypt the SOPS file.\n\nGroup 0: FAILED\n  " +
      stranger_.recipient + ": FAILED\n";
  EXPECT_TRUE(Eventually([&] { return Ready(ns, "stranger").starts_with(want); }))
      << Ready(ns, "stranger");
  std::string events;
  // Events are printed as type, reason and message joined by bars, limited to those about this
  // Kustomization. The search stops at "Failed to get", ahead of the message's line breaks.
  EXPECT_TRUE(Eventually([&] {
    events = kubectl_->Get("events", ns,
                           "{range .items[?(@.involvedObject.name==\"stranger\")]}"
                           "{.type}|{.reason}|{.message}\n{end}");
    return events.find(
               "Warning|BuildFailed|decryption failed for 'db2': failed to decrypt and "
               "format '" +
               ns + "/db2' Secret data: cannot get sops data key: Failed to get") !=
           std::string::npos;
  })) << events;
  // A failed build must not apply the object, not even in its encrypted form.
  EXPECT_NE(kubectl_->Run({"get", "secret/db2", "-n", ns}).status, 0);

  // No plain value or key anywhere a person or a log collector reads.
  std::string conditions, all_events;
  conditions = kubectl_->Run({"get", "kustomizations", "-n", ns, "-o", "json"}).out;
  all_events = kubectl_->Run({"get", "events", "-n", ns, "-o", "json"}).out;
  // The key file may have other text before the identity, so the sample starts at the marker. Its
  // 15 characters leave 25 of the key itself, enough to recognise a leak.
  const std::string identity = key_.file.substr(key_.file.find("AGE-SECRET-KEY-"), 40);
  // A blank line ends the armor headers, and adding 2 steps over both newlines to the body. Forty
  // characters stay within one armor line, so a line break that JSON or a log escapes cannot hide
  // a match.
  const std::string pgp_key_body =
      pgp_.armored_secret.substr(pgp_.armored_secret.find("\n\n") + 2, 40);
  // The base64 form of the password is included because that is how it would look if a Secret's
  // data were printed.
  for (const std::string& leak :
       {std::string(kPassword), std::string(kToken), std::string(kLevel), std::string(kPgpPassword),
        identity, pgp_key_body, Base64Encode(kPassword)}) {
    EXPECT_EQ(conditions.find(leak), std::string::npos) << leak;
    EXPECT_EQ(all_events.find(leak), std::string::npos) << leak;
    EXPECT_EQ(velmont_->Err().find(leak), std::string::npos) << leak;
    EXPECT_EQ(velmont_->Out().find(leak), std::string::npos) << leak;
  }

  // Once the passes are over, every working directory and keyring home is
  // gone and no gpg-agent is left.
  ASSERT_EQ(kubectl_->Run({"delete", "kustomization/stranger", "-n", ns}).status, 0);
  // Polls because a pass of the deleted Kustomization may still be finishing. Without the
  // deletion, its one-second retries would keep creating new directories.
  EXPECT_TRUE(Eventually(
      [&] {
        return fs::is_empty(dir_ + "/tmp") && !test_sops::GpgAgentRunningUnder(dir_ + "/tmp");
      },
      20s));
}

// Secrets sealed by an Azure Key Vault key and by a Google Cloud KMS key,
// opened through the stand-ins with the credentials of the decryption
// Secret's "sops.azure-kv" and "sops.gcp-kms" entries; neither the
// credentials nor the plain values reach conditions, events or logs.
TEST_F(DecryptionTest, AppliesSecretsSealedByCloudKeys) {
  const std::string ns = "sops-cloud";
  kubectl_->Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n");
  azure_->AllowClient("tenant-e2e", "velmont-app", kAzureClientSecret);
  auto sa = ca_->Issue({.common_name = "velmont-sa", .rsa = true});
  ASSERT_TRUE(sa.ok());
  const std::string email = "velmont@proj.iam.gserviceaccount.com";
  gcp_->AllowServiceAccount(email, sa->cert_pem);
  const std::string key_file = platform::json::Json{
      {"type", "service_account"},
      {"client_email", email},
      {"private_key_id", "k1"},
      {"private_key", sa->key_pem},
      {"token_uri",
       gcp_->url() + "/token"}}.dump();
  kubectl_->Apply("apiVersion: v1\nkind: Secret\nmetadata: {name: cloud-keys, namespace: " + ns +
                  "}\ndata:\n  sops.azure-kv: " +
                  Base64Encode("{\"tenantId\": \"tenant-e2e\", \"clientId\": \"velmont-app\", "
                               "\"clientSecret\": \"" +
                               std::string(kAzureClientSecret) + "\", \"authorityHost\": \"" +
                               azure_->url() + "\"}") +
                  "\n  sops.gcp-kms: " + Base64Encode(key_file) + "\n");

  auto sealed = [&](const std::string& name, const char* password, const std::string& recipient) {
    test_sops::EncryptOptions opts;
    opts.groups = {{recipient}};
    opts.rule = platform::sops::CryptRule::kEncryptedRegex;
    opts.rule_value = "^(data|stringData)$";
    opts.key_service = [&](const std::string& r, const std::string& data_key) {
      if (r == kKMSResource) {
        return test_sops::GCPKMSKey(r, gcp_->KMSEncrypt(r, data_key));
      }
      return test_sops::AzureKeyVaultKey(r, "velmont", "v1",
                                         azure_->KeyVaultEncrypt("velmont", "v1", data_key));
    };
    auto enc = test_sops::Encrypt("apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + name +
                                      "\n  namespace: " + ns +
                                      "\nstringData:\n  password: " + password + "\n",
                                  Format::kYaml, opts);
    EXPECT_TRUE(enc.ok()) << enc.error().text();
    return enc.ok() ? *enc : "";
  };
  Source(ns, "cloud",
         {{"deploy/kustomization.yaml", "resources: [azure.yaml, google.yaml]\n"},
          {"deploy/azure.yaml", sealed("azure-db", kAzurePassword, azure_->url())},
          {"deploy/google.yaml", sealed("google-db", kGooglePassword, kKMSResource)}});
  Kustomization(ns, "cloud", "cloud-keys");
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "cloud").starts_with("True"); }))
      << Ready(ns, "cloud") << "\n"
      << LogTail();
  EXPECT_EQ(DecodedSecretValue(ns, "azure-db", "password"), kAzurePassword);
  EXPECT_EQ(DecodedSecretValue(ns, "google-db", "password"), kGooglePassword);

  std::string conditions, events;
  conditions = kubectl_->Run({"get", "kustomizations", "-n", ns, "-o", "json"}).out;
  events = kubectl_->Run({"get", "events", "-n", ns, "-o", "json"}).out;
  // Skips the PEM header line and takes 40 characters of the body, which fit in one line of it;
  // the header itself would say nothing about a leaked key.
  const std::string private_key_body = sa->key_pem.substr(sa->key_pem.find('\n') + 1, 40);
  for (const std::string& leak : {std::string(kAzurePassword), std::string(kGooglePassword),
                                  std::string(kAzureClientSecret), private_key_body}) {
    for (const std::string* text : {&conditions, &events}) {
      EXPECT_EQ(text->find(leak), std::string::npos) << leak;
    }
    EXPECT_EQ(velmont_->Err().find(leak), std::string::npos) << leak;
    EXPECT_EQ(velmont_->Out().find(leak), std::string::npos) << leak;
  }
}

// Stopping the program in the middle of failing passes (each imports an
// OpenPGP key, so GnuPG starts an agent) leaves no working directory,
// keyring home or agent behind.
TEST_F(DecryptionTest, ZZStopsOnSIGTERMWithoutLeftovers) {
  // The decryption Secret holds just the OpenPGP key while the document is sealed for stranger_,
  // so a pass imports the key and then fails, again and again at the retry interval.
  const std::string ns = "sops-stop";
  kubectl_->Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n");
  kubectl_->Apply("apiVersion: v1\nkind: Secret\nmetadata: {name: sops-keys, namespace: " + ns +
                  "}\ndata: {team.asc: " + Base64Encode(pgp_.armored_secret) + "}\n");
  const std::string secret =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  namespace: " + ns +
      "\nstringData:\n  password: " + kPassword + "\n";
  Source(ns, "loop",
         {{"deploy/kustomization.yaml", "resources: [secret.yaml]\n"},
          {"deploy/secret.yaml", Encrypt(secret, Format::kYaml, stranger_.recipient, true)}});
  Kustomization(ns, "loop", "sops-keys");
  // The signal is sent after a first failure has been seen, so the program has already been
  // through the import that starts an agent.
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "loop").starts_with("False BuildFailed"); }));
  velmont_->Signal(SIGTERM);
  EXPECT_EQ(velmont_->Wait(20s), 0) << LogTail();
  // No polling here: the process has exited, so whatever it was going to clean up must be gone by
  // now.
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
  EXPECT_FALSE(test_sops::GpgAgentRunningUnder(dir_ + "/tmp"));
}

}  // namespace
