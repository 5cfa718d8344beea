// The decryptor with Secrets from the in-memory client and documents written
// by the test encryptor for keys made by age-keygen.
#include "velmont/internal/decryptor/decryptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"
#include "pkg/cache/metrics_testing.h"
#include "pkg/kustomize/kube_reader.h"
#include "pkg/workdir/workdir.h"
#include "platform/core/base64.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/process/process.h"
#include "platform/sops/crypto.h"
#include "platform/yaml/yaml.h"
#include "test/cloud/aws_standin.h"
#include "test/cloud/imds_standin.h"
#include "test/sops/encryptor.h"
#include "velmont/internal/decryptor/paths.h"

namespace velmont::internal::decryptor {
namespace {

namespace fs = std::filesystem;
namespace kube = platform::kube;
using platform::core::Base64Encode;

TEST(Formats, ByPathAndByMarker) {
  struct Case {
    const char* path;
    Format format;
  };
  for (const Case& c : std::vector<Case>{{"a.yaml", Format::kYaml},
                                         {"a.yml", Format::kYaml},
                                         {"a.YAML", Format::kBinary},
                                         {"a.json", Format::kJson},
                                         {".dockerconfigjson", Format::kJson},
                                         {"x.dockerconfigjson", Format::kJson},
                                         {"a.env", Format::kDotenv},
                                         {"a.ini", Format::kIni},
                                         {"token", Format::kBinary}}) {
    EXPECT_EQ(FormatForPath(c.path), c.format) << c.path;
  }
  struct Detect {
    const char* data;
    std::optional<Format> format;
  };
  for (const Detect& c : std::vector<Detect>{{"{\"mac\": \"ENC[x", Format::kBinary},
                                             {"a=b\nsops_mac=ENC[x", Format::kDotenv},
                                             {"[sops]\n", Format::kIni},
                                             {"sops:\n    mac: ENC[x", Format::kYaml},
                                             {"plain: text", std::nullopt}}) {
    EXPECT_EQ(DetectFormatFromMarkerBytes(c.data), c.format) << c.data;
  }
}

class DecryptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto* key : {&key_, &other_}) {
      auto k = test_sops::GenerateAgeKey();
      ASSERT_TRUE(k.ok()) << k.error().text();
      *key = *k;
    }
  }

  void SetUp() override {
    auto root = pkg::workdir::MkdirTempAbs("", "decryptor-test-");
    ASSERT_TRUE(root.ok()) << root.error().text();
    root_ = *root;
    obj_.metadata.name = "app";
    obj_.metadata.namespace_ = "apps";
    obj_.spec.decryption = api::v1::Decryption{"sops", "", api::v1::LocalObjectReference{"keys"}};
    // Kustomize wraps the base64 of generated data: so may a Secret's.
    std::string wrapped = Base64Encode(key_.file);
    wrapped.insert(20, "\n");
    Seed("apps", "keys", {{"age.agekey", wrapped}, {"other", Base64Encode("ignored")}});
  }
  void TearDown() override { fs::remove_all(root_); }

  void Seed(const std::string& ns, const std::string& name, const Json& data) {
    ASSERT_FALSE(api_.Seed({{"apiVersion", "v1"},
                            {"kind", "Secret"},
                            {"metadata", {{"name", name}, {"namespace", ns}}},
                            {"data", data}}));
  }

  std::unique_ptr<Decryptor> Make(Options opts = {}) {
    if (opts.root.empty()) opts.root = root_;
    auto d = Decryptor::New(reader_, obj_, opts);
    EXPECT_TRUE(d.ok());
    Error err = (*d)->ImportKeys(platform::core::Context::Background());
    EXPECT_FALSE(err) << err.text();
    return std::move(d).value();
  }

  static std::string Encrypt(std::string_view plain, Format f, const test_sops::AgeKey& key,
                             const std::string& encrypted_regex = "") {
    test_sops::EncryptOptions opts;
    opts.groups = {{key.recipient}};
    if (!encrypted_regex.empty()) {
      opts.rule = platform::sops::CryptRule::kEncryptedRegex;
      opts.rule_value = encrypted_regex;
    }
    auto enc = test_sops::Encrypt(plain, f, opts);
    EXPECT_TRUE(enc.ok()) << enc.error().text();
    return enc.ok() ? *enc : "";
  }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static test_sops::AgeKey key_, other_;
  kube::testing::FakeClient api_{
      std::vector<kube::RESTMapping>{{{"", "v1", "secrets"}, {"", "v1", "Secret"}, true}}};
  pkg::kustomize::ReaderObjectReader reader_{&api_};
  api::v1::Kustomization obj_;
  std::string root_;
};
test_sops::AgeKey DecryptorTest::key_, DecryptorTest::other_;

TEST_F(DecryptorTest, ImportKeysFailures) {
  auto ctx = platform::core::Context::Background();
  Seed("apps", "bad", {{"broken.agekey", Base64Encode("AGE-SECRET-KEY-1NOTAKEY")}});
  Seed("apps", "plugin", {{"p.agekey", Base64Encode("AGE-PLUGIN-YUBIKEY-1QQQQQQ")}});
  Seed("apps", "badpgp", {{"team.asc", Base64Encode("-----BEGIN PGP PRIVATE KEY BLOCK-----\n")}});
  struct Case {
    const char* secret;
    std::string want_prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", "secrets \"missing\" not found"},
           {"bad",
            "failed to import 'broken.agekey' data from sops decryption Secret 'apps/bad': "},
           {"plugin",
            "failed to import 'p.agekey' data from sops decryption Secret 'apps/plugin': "},
       }) {
    obj_.spec.decryption->secret_ref = api::v1::LocalObjectReference{c.secret};
    auto d = Decryptor::New(reader_, obj_, {root_, "", "", {}, {}});
    ASSERT_TRUE(d.ok());
    Error err = (*d)->ImportKeys(ctx);
    EXPECT_TRUE(err.text().starts_with(c.want_prefix)) << c.secret << ": " << err.text();
    EXPECT_EQ(err.text().find("AGE-SECRET-KEY-1NOTAKEY"), std::string::npos) << err.text();
  }
}

// The fallback Secret serves only when the object names none, and only its
// ".agekey" entries count.
TEST_F(DecryptorTest, FallbackAgeSecret) {
  Seed("system", "fallback", {{"k.agekey", Base64Encode(other_.file)}});
  const std::string doc = Encrypt("a: b\n", Format::kYaml, other_);
  Options fallback{root_, "system", "fallback", {}, {}};

  auto named = Make(fallback);
  EXPECT_FALSE(named->SopsDecryptWithFormat(doc, Format::kYaml, Format::kYaml).ok());

  obj_.spec.decryption->secret_ref.reset();
  auto unnamed = Make(fallback);
  auto plain = unnamed->SopsDecryptWithFormat(doc, Format::kYaml, Format::kYaml);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, "a: b\n");
}

TEST_F(DecryptorTest, DecryptResource) {
  auto d = Make();
  const Json secret_meta = {{"name", "s"}, {"namespace", "apps"}};
  auto secret = [&](Json data) {
    return Json{
        {"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", secret_meta}, {"data", data}};
  };
  const std::string yaml_value = Encrypt("user: admin\npass: hunter2\n", Format::kYaml, key_);
  const std::string json_value = Encrypt("{\"auths\": {}}", Format::kJson, key_);
  const std::string binary_value = Encrypt("raw\x01token", Format::kBinary, key_);
  const std::string env_value = Encrypt("A=1\nB=two\n", Format::kDotenv, key_);
  // Generated data is stored as the plain bytes: comments and all.
  const std::string commented = "# the account\nuser: admin\nroles:\n    # first\n    - ops\n";
  const std::string commented_value = Encrypt(commented, Format::kYaml, key_);

  struct Case {
    const char* name;
    Json in;
    std::optional<Json> want;  // none: the resource stays as built
    std::string error;         // expected error prefix
  };
  const std::vector<Case> cases = {
      {"secret values by key suffix",
       secret({{"config.yaml", Base64Encode(yaml_value)},
               {".dockerconfigjson", Base64Encode(json_value)},
               {"token", Base64Encode(binary_value)},
               {"vars.env", Base64Encode(env_value)},
               {"commented.yaml", Base64Encode(commented_value)},
               {"plain", Base64Encode("not encrypted")},
               {"not-base64", "@@@"}}),
       secret({{"config.yaml", Base64Encode("user: admin\npass: hunter2\n")},
               {"commented.yaml", Base64Encode(commented)},
               {".dockerconfigjson", Base64Encode("{\n\t\"auths\": {}\n}\n")},
               {"token", Base64Encode("raw\x01token")},
               {"vars.env", Base64Encode("A=1\nB=two\n")},
               {"plain", Base64Encode("not encrypted")},
               {"not-base64", "@@@"}}),
       ""},
      {"a plain value with a marker is taken as encrypted",
       secret({{"note", Base64Encode("see [sops] docs")}}), std::nullopt,
       "failed to decrypt and format 'apps/s' Secret field 'note': failed to load encrypted INI "
       "data"},
      {"config map without sops", {{"apiVersion", "v1"}, {"kind", "ConfigMap"}}, std::nullopt, ""},
      {"sops field with empty mac: a secret's values are still examined",
       Json{{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", secret_meta},
            {"sops", {{"mac", ""}}},
            {"data", {{"a.yaml", Base64Encode(yaml_value)}}}},
       Json{{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", secret_meta},
            {"sops", {{"mac", ""}}},
            {"data", {{"a.yaml", Base64Encode("user: admin\npass: hunter2\n")}}}},
       ""},
  };
  for (const Case& c : cases) {
    auto got = d->DecryptResource(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name << ": " << (got->has_value() ? (*got)->dump() : "none");
  }
}

TEST_F(DecryptorTest, DecryptsWholeResourcesAndReportsTheKeyFailure) {
  auto d = Make();
  const std::string plain =
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"apps"},)"
      R"("stringData":{"password":"hunter2"}})";
  auto resource = [&](const test_sops::AgeKey& key) {
    return Json::parse(Encrypt(plain, Format::kJson, key, "^(data|stringData)$"));
  };
  auto got = d->DecryptResource(resource(key_));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(**got, Json::parse(plain));

  // A resource encrypted as YAML, as the build reads it.
  auto yaml = platform::yaml::Parse(
      Encrypt("apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\n  namespace: apps\n"
              "stringData:\n  password: hunter2\n",
              Format::kYaml, key_, "^(data|stringData)$"));
  ASSERT_TRUE(yaml.ok());
  got = d->DecryptResource(*yaml);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(**got, Json::parse(plain));

  got = d->DecryptResource(resource(other_));
  ASSERT_FALSE(got.ok());
  const std::string want =
      "failed to decrypt and format 'apps/db' Secret data: cannot get sops data key: Failed to "
      "get the data key required to decrypt the SOPS file.\n\nGroup 0: FAILED\n  " +
      other_.recipient + ": FAILED\n";
  EXPECT_TRUE(got.error().text().starts_with(want)) << got.error().text();
  EXPECT_EQ(got.error().text().find("hunter2"), std::string::npos);
}

TEST_F(DecryptorTest, DecryptFileLimitsAndKinds) {
  auto d = Make();
  const std::string doc = Encrypt("a: b\n", Format::kYaml, key_);
  // Padded with a YAML comment up to the size under test.
  auto padded = [&](size_t size) {
    return doc + "#" + std::string(size - doc.size() - 2, 'x') + "\n";
  };
  Write("limit.yaml", padded(kMaxFileSize));
  Write("over.yaml", padded(kMaxFileSize + 1));
  Write("plain.yaml", "a: ENC[AES256_GCM,data:x,iv:y,tag:z,type:str]\n");
  fs::create_directory(root_ + "/dir");
  fs::create_symlink(root_ + "/limit.yaml", root_ + "/link.yaml");

  struct Case {
    const char* file;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"limit.yaml", ""},
           {"over.yaml", "cannot decrypt file with size (5242881 bytes) exceeding limit (5242880)"},
           {"plain.yaml", ""},
           {"dir", "cannot decrypt irregular file as it has file mode type bits set"},
           {"link.yaml", "cannot decrypt irregular file as it has file mode type bits set"},
           {"missing.yaml", "lstat missing.yaml: no such file or directory"}}) {
    Error err = d->SopsDecryptFile(root_ + "/" + c.file, Format::kYaml, Format::kYaml);
    EXPECT_EQ(platform::core::ToString(err), c.error.empty() ? "<nil>" : c.error) << c.file;
  }
  // The padding comment is kept.
  EXPECT_EQ(Read("limit.yaml"), "a: b\n#" + std::string(kMaxFileSize - doc.size() - 2, 'x') + "\n");
  EXPECT_EQ(Read("plain.yaml"), "a: ENC[AES256_GCM,data:x,iv:y,tag:z,type:str]\n");
}

TEST_F(DecryptorTest, DecryptSourcesWalksTheKustomizationTree) {
  auto d = Make();
  const std::string env = Encrypt("USER=admin\nPASS=hunter2\n", Format::kDotenv, key_);
  const std::string yaml = Encrypt("a: b\n", Format::kYaml, key_);
  const std::string json = Encrypt("{\"a\": 1}", Format::kJson, key_);
  Write("overlays/one/kustomization.yaml",
        "resources: [../../base, secret.yaml, https://example.com/remote, ../../../../../gone]\n"
        "patches:\n- path: patch.yaml\n");
  Write("overlays/one/patch.yaml", yaml);
  Write("overlays/one/secret.yaml", yaml);  // a resource: decrypted after the build
  Write("overlays/two/kustomization.yml", "resources: [/base]\n");
  Write("base/Kustomization",
        "secretGenerator:\n- name: s\n  files: [config.yaml=config.bin]\n"
        "  envs: [creds, settings.json]\n");
  Write("base/config.bin", yaml);
  Write("base/creds", env);
  Write("base/settings.json", json);
  Write("all/kustomization.yaml", "resources: [../overlays/one, ../overlays/two]\n");

  Error err = d->DecryptSources(root_ + "/all");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Read("overlays/one/patch.yaml"), "a: b\n");
  EXPECT_EQ(Read("overlays/one/secret.yaml"), yaml);
  EXPECT_EQ(Read("base/config.bin"), "a: b\n");
  EXPECT_EQ(Read("base/creds"), "USER=admin\nPASS=hunter2\n");
  EXPECT_EQ(Read("base/settings.json"), "{\n\t\"a\": 1\n}\n");

  // A file outside the working directory is never reached: a link that
  // points out resolves inside the root.
  std::string outside = root_ + "-outside.env";
  std::ofstream(outside) << env;
  Write("escape/kustomization.yaml",
        "secretGenerator:\n- name: s\n  envs: [link.env, missing.env]\n");
  fs::create_symlink(outside, root_ + "/escape/link.env");
  err = d->DecryptSources(root_ + "/escape");
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), env);
  fs::remove(outside);
  EXPECT_EQ(ToString(err), "lstat " + StripRoot("/", outside) + ": no such file or directory");

  struct Case {
    const char* dir;
    std::map<std::string, std::string> files;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"both",
            {{"kustomization.yaml", ""}, {"Kustomization", ""}},
            "found multiple kustomization files"},
           {"none", {{"other.yaml", ""}}, "no kustomization file found"},
           {"child",
            {{"kustomization.yaml", "resources: [sub]\n"}, {"sub/a.yaml", ""}},
            "no kustomization file found"},
           {"bad",
            {{"kustomization.yaml", "resources: [a\n"}},
            "failed to unmarshal kustomization file from '" + root_ + "/bad/kustomization.yaml': "},
           {"gone",
            {{"kustomization.yaml", "patches:\n- path: nope.yaml\n"}},
            "lstat gone/nope.yaml: no such file or directory"},
       }) {
    for (const auto& [name, text] : c.files) Write(std::string(c.dir) + "/" + name, text);
    err = d->DecryptSources(root_ + "/" + c.dir);
    EXPECT_TRUE(err.text().starts_with(c.error)) << c.dir << ": " << err.text();
  }
}

TEST(AWSKMS, RegionsAndCredentialFiles) {
  struct Case {
    const char* arn;
    const char* region;
  };
  for (const Case& c :
       std::vector<Case>{{"arn:aws:kms:eu-west-1:123456789012:key/k-1", "eu-west-1"},
                         {"arn:aws-cn:kms:cn-north-1:123456789012:alias/app", "cn-north-1"},
                         {"k-1", ""},
                         {"arn:aws:s3:eu-west-1:123456789012:key/k-1", ""}}) {
    EXPECT_EQ(GetRegionFromKMSARN(c.arn), c.region) << c.arn;
  }
  auto creds = LoadStaticCredentialsFromYAML("aws_access_key_id: AK\naws_secret_access_key: S\n");
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->access_key_id, "AK");
  EXPECT_EQ(creds->secret_access_key, "S");
  EXPECT_EQ(creds->session_token, "");
  EXPECT_TRUE(LoadStaticCredentialsFromYAML("[").error().text().starts_with(
      "failed to unmarshal AWS credentials file: "));
}

// The KMS key of a document, opened through the stand-in with the static
// credentials of the decryption Secret; the stand-in checks the signature.
TEST_F(DecryptorTest, AWSKMSKeysThroughTheStandIn) {
  auto ca = platform::http::testing::TestCA::Create();
  ASSERT_TRUE(ca.ok());
  auto standin = test::cloud::AWSStandIn::Start(*ca);
  ASSERT_TRUE(standin);
  standin->AddKeys("AKIDSOPS", "sops-secret");
  std::ofstream(root_ + "/ca.pem") << ca->cert_pem();
  setenv("SSL_CERT_FILE", (root_ + "/ca.pem").c_str(), 1);
  setenv("AWS_ENDPOINT_URL_KMS", standin->url().c_str(), 1);
  Seed("apps", "aws",
       {{"sops.aws-kms", Base64Encode("aws_access_key_id: AKIDSOPS\n"
                                      "aws_secret_access_key: sops-secret\n")}});
  obj_.spec.decryption->secret_ref = api::v1::LocalObjectReference{"aws"};
  auto d = Make();

  auto encrypt = [&](const std::string& arn) {
    test_sops::EncryptOptions opts;
    opts.groups = {{arn}};
    opts.key_service = [&](const std::string& a, const std::string& k) {
      return platform::sops::MasterKey{
          "kms", standin->KMSEncrypt(a, k), {{"arn", a}, {"created_at", "2026-01-01T00:00:00Z"}}};
    };
    auto enc = test_sops::Encrypt("a: b\n", Format::kYaml, opts);
    EXPECT_TRUE(enc.ok()) << enc.error().text();
    return enc.ok() ? *enc : "";
  };
  const std::string good = "arn:aws:kms:eu-west-1:123456789012:key/k-1";
  auto plain = d->SopsDecryptWithFormat(encrypt(good), Format::kYaml, Format::kYaml);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, "a: b\n");
  ASSERT_EQ(standin->calls().size(), 1u);
  EXPECT_EQ(standin->calls()[0].action, "Decrypt");
  EXPECT_EQ(standin->calls()[0].service, "kms");
  EXPECT_EQ(standin->calls()[0].region, "eu-west-1");

  // A region that is no DNS label is that key's failure, and nothing is sent.
  unsetenv("AWS_ENDPOINT_URL_KMS");
  const std::string bad = "arn:aws:kms:evil.example:443/x:123456789012:key/k-2";
  plain = d->SopsDecryptWithFormat(encrypt(bad), Format::kYaml, Format::kYaml);
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(plain.ok());
  for (const std::string& part :
       {"  " + bad + ": FAILED\n", std::string("| failed to decrypt sops data key with AWS KMS: "),
        std::string("| names no valid AWS region\n")}) {
    EXPECT_NE(plain.error().text().find(part), std::string::npos) << plain.error().text();
  }
  EXPECT_EQ(standin->calls().size(), 1u);
}

// Without a "sops.aws-kms" entry a KMS key gets the controller's identity
// (here the instance role from a loopback metadata service) through the token
// cache: a second build of the object asks the metadata service nothing.
TEST_F(DecryptorTest, AWSKMSKeysWithTheControllersIdentityThroughTheTokenCache) {
  auto ca = platform::http::testing::TestCA::Create();
  ASSERT_TRUE(ca.ok());
  auto kms = test::cloud::AWSStandIn::Start(*ca);
  ASSERT_TRUE(kms);
  kms->AddKeys("ASIANODE", "node-secret");
  auto imds = test::cloud::IMDSStandIn::Start("ASIANODE", "node-secret");
  ASSERT_TRUE(imds);
  std::ofstream(root_ + "/ca.pem") << ca->cert_pem();
  for (const char* v :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
        "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_EC2_METADATA_DISABLED",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
    unsetenv(v);
  }
  setenv("AWS_SHARED_CREDENTIALS_FILE", (root_ + "/no-such-file").c_str(), 1);
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds->url().c_str(), 1);
  setenv("SSL_CERT_FILE", (root_ + "/ca.pem").c_str(), 1);
  setenv("AWS_ENDPOINT_URL_KMS", kms->url().c_str(), 1);

  test_sops::EncryptOptions enc;
  enc.groups = {{"arn:aws:kms:eu-west-1:123456789012:key/k-1"}};
  enc.key_service = [&](const std::string& arn, const std::string& k) {
    return platform::sops::MasterKey{
        "kms", kms->KMSEncrypt(arn, k), {{"arn", arn}, {"created_at", "2026-01-01T00:00:00Z"}}};
  };
  auto doc = test_sops::Encrypt("a: b\n", Format::kYaml, enc);
  ASSERT_TRUE(doc.ok()) << doc.error().text();

  auto registry = std::make_shared<prometheus::Registry>();
  auto cache = pkg::cache::TokenCache::New(
      10, {pkg::cache::WithMetricsRegisterer(registry), pkg::cache::WithMetricsPrefix("t_")});
  ASSERT_TRUE(cache.ok());
  for (int build = 0; build < 2; ++build) {
    auto d = Make({root_, "", "", *cache, nullptr});
    d->SetAuthOptions(platform::core::Context::Background());
    auto plain = d->SopsDecryptWithFormat(*doc, Format::kYaml, Format::kYaml);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, "a: b\n");
    // The session token, the role list and the role's credentials, once.
    EXPECT_EQ(imds->requests().size(), 3u) << "build " << build;
  }
  for (const char* v : {"AWS_SHARED_CREDENTIALS_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                        "SSL_CERT_FILE", "AWS_ENDPOINT_URL_KMS"}) {
    unsetenv(v);
  }
  // Both requests were signed with the instance role's keys for the key's region.
  ASSERT_EQ(kms->calls().size(), 2u);
  EXPECT_EQ(kms->calls()[1].region, "eu-west-1");
  for (const char* event : {"cache_miss", "cache_hit"}) {
    EXPECT_EQ(pkg::cache::testing::MetricValue(*registry, "t_cache_events_total",
                                               {{"event_type", event},
                                                {"kind", "Kustomization"},
                                                {"name", "app"},
                                                {"namespace", "apps"},
                                                {"operation", "decrypt_with_aws"}}),
              1)
        << event;
  }
}

// The identity is the object's service account, else the default decryption
// service account, in the object's namespace.
TEST_F(DecryptorTest, CloudIdentityOfTheServiceAccount) {
  auto kube = std::make_shared<pkg::auth::testing::FakeKubeClient>();
  const std::string doc = [&] {
    test_sops::EncryptOptions enc;
    enc.groups = {{"arn:aws:kms:eu-west-1:123456789012:key/k-1"}};
    enc.key_service = [](const std::string& arn, const std::string&) {
      return platform::sops::MasterKey{
          "kms", "AQID", {{"arn", arn}, {"created_at", "2026-01-01T00:00:00Z"}}};
    };
    auto got = test_sops::Encrypt("a: b\n", Format::kYaml, enc);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : "";
  }();
  struct Case {
    const char* object_account;
    const char* default_account;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"decrypter", "", "failed to get service account 'apps/decrypter'"},
           {"", "fallback", "failed to get service account 'apps/fallback'"},
           {"decrypter", "fallback", "failed to get service account 'apps/decrypter'"},
       }) {
    pkg::auth::SetDefaultDecryptionServiceAccount(c.default_account);
    obj_.spec.decryption->service_account_name = c.object_account;
    auto d = Make({root_, "", "", std::nullopt, kube});
    d->SetAuthOptions(platform::core::Context::Background());
    auto plain = d->SopsDecryptWithFormat(doc, Format::kYaml, Format::kYaml);
    ASSERT_FALSE(plain.ok());
    // The report wraps the key's error; joined again to read it.
    std::string text = plain.error().text();
    for (size_t at; (at = text.find("\n      | ")) != std::string::npos;) text.replace(at, 9, " ");
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  pkg::auth::ResetSettingsForTest();
  EXPECT_EQ(kube->service_account_reads(), 3);
}

// A Vault transit key: the stand-in opens its ciphertext only for the token
// of the decryption Secret, sent to the address the key names.
TEST_F(DecryptorTest, VaultTransitKeysWithTheSecretsToken) {
  namespace srv = platform::http::server;
  std::string data_key;
  std::vector<std::string> tokens;
  std::mutex mu;
  auto server = srv::Server::Start({}, [&](srv::Request& req, srv::ResponseWriter& w) {
    std::lock_guard lock(mu);
    tokens.emplace_back(req.Header("X-Vault-Token"));
    Json in = Json::parse(req.body, nullptr, false);
    bool ok = req.method == "POST" && req.path == "/v1/transit/decrypt/app" &&
              req.Header("X-Vault-Token") == "s.vault-token" && in.is_object() &&
              in.value("ciphertext", "") == "vault:v1:" + Base64Encode(data_key);
    (void)w.Send(
        ok ? srv::Response{200, {}, Json{{"data", {{"plaintext", Base64Encode(data_key)}}}}.dump()}
           : srv::Response{403, {}, R"({"errors":["permission denied"]})"});
  });
  ASSERT_TRUE(server.ok());
  const std::string address = "http://127.0.0.1:" + std::to_string((*server)->port());
  test_sops::EncryptOptions opts;
  opts.groups = {{address}};
  opts.key_service = [&](const std::string& addr, const std::string& k) {
    std::lock_guard lock(mu);
    data_key = k;
    return platform::sops::MasterKey{"hc_vault",
                                     "vault:v1:" + Base64Encode(k),
                                     {{"vault_address", addr},
                                      {"engine_path", "transit"},
                                      {"key_name", "app"},
                                      {"created_at", "2026-01-01T00:00:00Z"}}};
  };
  auto doc = test_sops::Encrypt("a: b\n", Format::kYaml, opts);
  ASSERT_TRUE(doc.ok()) << doc.error().text();

  // Neither the controller's VAULT_TOKEN nor its ~/.vault-token.
  unsetenv("VAULT_TOKEN");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", root_.c_str(), 1);
  int n = 0;
  struct Case {
    const char* token_entry;  // none when empty
    bool ok;
  };
  for (const Case& c :
       std::vector<Case>{{"s.vault-token\n", true}, {"s.other", false}, {"", false}}) {
    Json data = {{"age.agekey", Base64Encode(key_.file)}};
    if (*c.token_entry != '\0') data["sops.vault-token"] = Base64Encode(c.token_entry);
    const std::string name = "vault-" + std::to_string(++n);
    Seed("apps", name, data);
    obj_.spec.decryption->secret_ref = api::v1::LocalObjectReference{name};
    auto d = Make();
    auto plain = d->SopsDecryptWithFormat(*doc, Format::kYaml, Format::kYaml);
    EXPECT_EQ(plain.ok(), c.ok) << c.token_entry << ": " << ToString(plain.error());
    if (!c.ok) {
      EXPECT_EQ(plain.error().text().find("permission denied"), std::string::npos);
    }
  }
  setenv("HOME", home.c_str(), 1);
  std::lock_guard lock(mu);
  // The secret's token, trimmed; no request at all without a token.
  EXPECT_EQ(tokens, (std::vector<std::string>{"s.vault-token", "s.other"}));
}

// Records the requests the key service hands on.
class RecordingKeyService : public platform::sops::KeyService {
 public:
  Result<std::string> Decrypt(const Context&, const DecryptRequest& req) override {
    kinds.push_back(req.key ? req.key->kind : "");
    return Error::New("from the default server");
  }
  Result<std::string> Encrypt(const Context&, const EncryptRequest& req) override {
    kinds.push_back(req.key ? req.key->kind : "");
    return Error::New("from the default server");
  }
  std::vector<std::string> kinds;
};

TEST_F(DecryptorTest, KeyServiceDispatchesByKeyKind) {
  auto doc = platform::sops::LoadEncrypted(Format::kYaml, Encrypt("a: b\n", Format::kYaml, key_));
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const platform::sops::MasterKey age = doc->metadata.key_groups.at(0).at(0);
  ASSERT_EQ(age.kind, "age");
  auto ids = platform::sops::ParseAgeIdentities(key_.file);
  ASSERT_TRUE(ids.ok());
  auto home = platform::sops::GnuPGHome::New();
  ASSERT_TRUE(home.ok());

  auto make_key = [](std::string kind, std::vector<std::pair<std::string, std::string>> fields) {
    return platform::sops::MasterKey{std::move(kind), "wrapped", std::move(fields)};
  };
  const auto vault = make_key(
      "hc_vault",
      {{"vault_address", "ftp://vault.invalid"}, {"engine_path", "transit"}, {"key_name", "app"}});
  struct Case {
    const char* name;
    std::optional<platform::sops::MasterKey> key;
    std::string vault_token;
    std::string want_error;  // prefix; empty: the data key
    std::vector<std::string> want_default;
    std::vector<std::string> want_regions;
  };
  const std::vector<Case> cases = {
      {"no key", std::nullopt, "", "must provide a key", {}, {}},
      {"age", age, "", "", {}, {}},
      {"pgp, with the server's keyring only",
       make_key("pgp", {{"fp", "ABCD"}}),
       "",
       "failed to decrypt sops data key with pgp: ",
       {},
       {}},
      {"vault with a token",
       vault,
       "s.token",
       "failed to decrypt sops data key with Vault transit: the key names no http",
       {},
       {}},
      {"vault without a token", vault, "", "from the default server", {"hc_vault"}, {}},
      {"aws kms: credentials for the ARN's region",
       make_key("kms", {{"arn", "arn:aws:kms:eu-west-1:123456789012:key/k"}}),
       "",
       "failed to decrypt sops data key with AWS KMS: no credentials here",
       {},
       {"eu-west-1"}},
      {"aws kms: no region, no credentials asked",
       make_key("kms", {{"arn", "k"}}),
       "",
       "failed to decrypt sops data key with AWS KMS: the key ARN names no valid",
       {},
       {}},
      {"azure key vault",
       make_key("azure_kv", {{"vault_url", "http://vault.invalid"}}),
       "",
       "failed to decrypt sops data key with Azure Key Vault: ",
       {},
       {}},
      {"google cloud kms",
       make_key("gcp_kms", {{"resource_id", "bad"}}),
       "",
       "failed to decrypt sops data key with GCP KMS: ",
       {},
       {}},
      {"other kinds",
       make_key("hckms", {{"key_id", "k"}}),
       "",
       "from the default server",
       {"hckms"},
       {}},
  };
  for (const Case& c : cases) {
    auto fallback = std::make_shared<RecordingKeyService>();
    std::vector<std::string> regions;
    KeyServiceServer server({
        KeyServiceServer::WithGnuPGHome(&*home),
        KeyServiceServer::WithVaultToken(c.vault_token),
        KeyServiceServer::WithAgeIdentities(*ids),
        KeyServiceServer::WithAWSCredentialsProvider(
            [&](const std::string& region) -> Result<platform::cloud::AWSCredentials> {
              regions.push_back(region);
              return Error::New("no credentials here");
            }),
        KeyServiceServer::WithDefaultServer(fallback),
    });
    auto got =
        server.Decrypt(platform::core::Context::Background(), {c.key, c.key ? c.key->enc : ""});
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->size(), 32u) << c.name;
    } else {
      EXPECT_TRUE(!got.ok() && got.error().text().starts_with(c.want_error))
          << c.name << ": " << ToString(got.error());
    }
    EXPECT_EQ(fallback->kinds, c.want_default) << c.name;
    EXPECT_EQ(regions, c.want_regions) << c.name;
  }

  // Encrypting: the same rows, each to its encrypting handler (refusing the
  // key here) or to the default server.
  struct Twin {
    platform::sops::MasterKey key;
    std::string vault_token;
    std::string want_error;
    std::vector<std::string> want_default;
  };
  for (const Twin& c : std::vector<Twin>{
           {vault, "s.token", "failed to encrypt sops data key with Vault transit: ", {}},
           {vault, "", "from the default server", {"hc_vault"}},
           {make_key("pgp", {{"fp", "ABCD"}}),
            "",
            "failed to encrypt sops data key with pgp: ",
            {}},
           {make_key("age", {{"recipient", "age1bad"}}),
            "",
            "failed to encrypt sops data key with age: ",
            {}},
           {make_key("kms", {{"arn", "k"}}),
            "",
            "failed to encrypt sops data key with AWS KMS: ",
            {}},
           {make_key("azure_kv", {{"vault_url", "http://vault.invalid"}}),
            "",
            "failed to encrypt sops data key with Azure Key Vault: ",
            {}},
           {make_key("gcp_kms", {{"resource_id", "bad"}}),
            "",
            "failed to encrypt sops data key with GCP KMS: ",
            {}},
           {make_key("hckms", {{"key_id", "k"}}), "", "from the default server", {"hckms"}},
       }) {
    auto fallback = std::make_shared<RecordingKeyService>();
    KeyServiceServer server({KeyServiceServer::WithGnuPGHome(&*home),
                             KeyServiceServer::WithVaultToken(c.vault_token),
                             KeyServiceServer::WithDefaultServer(fallback)});
    auto got = server.Encrypt(platform::core::Context::Background(), {c.key, "data-key"});
    EXPECT_TRUE(!got.ok() && got.error().text().starts_with(c.want_error))
        << c.key.kind << ": " << ToString(got.error());
    EXPECT_EQ(fallback->kinds, c.want_default) << c.key.kind;
  }

  // The local key service answers only for Vault keys.
  LocalKeyService local;
  auto got = local.Decrypt(platform::core::Context::Background(),
                           {make_key("hckms", {{"key_id", "k"}}), "wrapped"});
  EXPECT_EQ(ToString(got.error()), "no key service available for hckms keys");
}

// What the key service wraps for a key it opens again: age (also for the age
// program), OpenPGP in the server's keyring home, Vault transit with the
// server's token and AWS KMS through the stand-in.
TEST_F(DecryptorTest, KeyServiceEncryptsForEachKind) {
  namespace srv = platform::http::server;
  auto home = platform::sops::GnuPGHome::New();
  ASSERT_TRUE(home.ok());
  auto pgp = test_sops::GeneratePgpKey(home->path(), "keyservice");
  ASSERT_TRUE(pgp.ok()) << pgp.error().text();
  auto ids = platform::sops::ParseAgeIdentities(key_.file);
  ASSERT_TRUE(ids.ok());
  auto ca = platform::http::testing::TestCA::Create();
  ASSERT_TRUE(ca.ok());
  auto kms = test::cloud::AWSStandIn::Start(*ca);
  ASSERT_TRUE(kms);
  kms->AddKeys("AKIDSOPS", "sops-secret");
  std::ofstream(root_ + "/ca.pem") << ca->cert_pem();
  setenv("SSL_CERT_FILE", (root_ + "/ca.pem").c_str(), 1);
  setenv("AWS_ENDPOINT_URL_KMS", kms->url().c_str(), 1);
  // Transit: ciphertexts name the plain text; only the server's token is served.
  auto vault = srv::Server::Start({}, [](srv::Request& req, srv::ResponseWriter& w) {
    Json in = Json::parse(req.body, nullptr, false);
    if (req.Header("X-Vault-Token") != "s.token" || !in.is_object()) {
      (void)w.Send({403, {}, ""});
    } else if (req.path == "/v1/transit/encrypt/app") {
      (void)w.Send(
          {200,
           {},
           Json{{"data", {{"ciphertext", "vault:v1:" + in.value("plaintext", "")}}}}.dump()});
    } else {
      std::string c = in.value("ciphertext", "");
      (void)w.Send({200, {}, Json{{"data", {{"plaintext", c.substr(c.find("v1:") + 3)}}}}.dump()});
    }
  });
  ASSERT_TRUE(vault.ok());
  KeyServiceServer server({
      KeyServiceServer::WithGnuPGHome(&*home),
      KeyServiceServer::WithVaultToken("s.token"),
      KeyServiceServer::WithAgeIdentities(*ids),
      KeyServiceServer::WithAWSCredentialsProvider([](const std::string&) {
        return Result<platform::cloud::AWSCredentials>(
            platform::cloud::AWSCredentials{"AKIDSOPS", "sops-secret", ""});
      }),
  });
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* kind;
    Fields fields;
    const char* wrapped_prefix;
  };
  const std::vector<Case> cases = {
      {"age", {{"recipient", key_.recipient}}, "-----BEGIN AGE ENCRYPTED FILE-----\n"},
      {"pgp", {{"fp", pgp->fingerprint}}, "-----BEGIN PGP MESSAGE-----\n"},
      {"hc_vault",
       {{"vault_address", "http://127.0.0.1:" + std::to_string((*vault)->port())},
        {"engine_path", "transit"},
        {"key_name", "app"}},
       "vault:v1:"},
      {"kms", {{"arn", "arn:aws:kms:eu-west-1:123456789012:key/k-1"}}, ""},
  };
  auto data_key = platform::sops::RandomBytes(32);
  ASSERT_TRUE(data_key.ok());
  const auto bg = platform::core::Context::Background();
  for (const Case& c : cases) {
    platform::sops::MasterKey key{c.kind, "", c.fields};
    auto wrapped = server.Encrypt(bg, {key, *data_key});
    ASSERT_TRUE(wrapped.ok()) << c.kind << ": " << wrapped.error().text();
    EXPECT_TRUE(wrapped->starts_with(c.wrapped_prefix)) << c.kind << ": " << *wrapped;
    EXPECT_EQ(wrapped->find(*data_key), std::string::npos) << c.kind;
    auto plain = server.Decrypt(bg, {key, *wrapped});
    ASSERT_TRUE(plain.ok()) << c.kind << ": " << plain.error().text();
    EXPECT_EQ(*plain, *data_key) << c.kind;
    if (std::string(c.kind) == "age") {
      // The age program opens what we wrote.
      std::ofstream(root_ + "/id.txt") << key_.file;
      platform::process::Command age;
      age.argv = {"age", "--decrypt", "-i", root_ + "/id.txt"};
      age.input = *wrapped;
      auto run = platform::process::Run(bg, age);
      ASSERT_TRUE(run.ok()) << run.error().text();
      EXPECT_EQ(run->out, *data_key) << run->err;
    }
  }
  unsetenv("AWS_ENDPOINT_URL_KMS");
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(kms->calls().size(), 2u);
  EXPECT_EQ(ToString(server.Encrypt(bg, {std::nullopt, "x"}).error()), "must provide a key");
}

// The key service is made once, with the material held at the first call.
TEST_F(DecryptorTest, KeyServiceHoldsTheMaterialOfItsFirstUse) {
  auto d = Decryptor::New(reader_, obj_, {root_, "", "", {}, {}});
  ASSERT_TRUE(d.ok());
  const auto& first = (*d)->keyServiceServer();
  ASSERT_EQ(first.size(), 1u);
  const auto* server = first[0].get();
  ASSERT_FALSE((*d)->ImportKeys(platform::core::Context::Background()));
  EXPECT_EQ((*d)->keyServiceServer()[0].get(), server);
  const std::string doc = Encrypt("a: b\n", Format::kYaml, key_);
  EXPECT_FALSE((*d)->SopsDecryptWithFormat(doc, Format::kYaml, Format::kYaml).ok());
  EXPECT_TRUE(Make()->SopsDecryptWithFormat(doc, Format::kYaml, Format::kYaml).ok());
}

TEST(IsEncryptedSecret, KindVersionAndField) {
  EXPECT_TRUE(IsEncryptedSecret({{"apiVersion", "v1"}, {"kind", "Secret"}, {"sops", nullptr}}));
  EXPECT_FALSE(IsEncryptedSecret({{"apiVersion", "v2"}, {"kind", "Secret"}, {"sops", {}}}));
  EXPECT_FALSE(IsEncryptedSecret({{"apiVersion", "v1"}, {"kind", "Secret"}}));
  EXPECT_FALSE(IsEncryptedSecret({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"sops", {}}}));
}

}  // namespace
}  // namespace velmont::internal::decryptor
