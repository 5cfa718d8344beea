/*
 * Checks the SOPS library against documents produced by the test writer. The usual path is
 * `MustEncrypt`, then `DecryptDocument` with an opener built from chosen age keys, then a
 * comparison with the plain text or the exact error. The YAML, JSON and dotenv round trips are
 * also read by an independent decryptor, so that a mistake shared by writer and library would
 * show. Three age key pairs are made once for the suite and shared by its tests, while the OpenPGP
 * test makes its own key and keyring. The age and gpg tools and node have to be installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/json/json.h"
#include "platform/sops/age.h"
#include "platform/sops/decrypt.h"
#include "platform/sops/pgp.h"
#include "platform/sops/store.h"
#include "test/sops/encryptor.h"

namespace {

namespace fs = std::filesystem;
namespace sops = platform::sops;
using sops::Format;

// The identity line of an age-keygen key file.
std::string IdentityLine(const std::string& file) {
  // The file must contain an identity, as `substr` throws when `at` is `npos`. The upper-case
  // prefix cannot match the public key comment above it, and a missing final newline just takes
  // the rest of the file.
  size_t at = file.find("AGE-SECRET-KEY-1");
  return file.substr(at, file.find('\n', at) - at);
}

// Holds the age keys as static members because each one costs a run of age-keygen. Tests must
// treat them as read-only, since a change would reach the tests that run later.
class SopsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto* key : {&k1_, &k2_, &k3_}) {
      auto k = test_sops::GenerateAgeKey();
      ASSERT_TRUE(k.ok()) << k.error().text();
      *key = *k;
    }
  }

  static sops::KeyOpener Opener(std::initializer_list<const test_sops::AgeKey*> keys) {
    std::vector<sops::AgeIdentity> ids;
    for (const auto* k : keys) {
      auto parsed = sops::ParseAgeIdentities(k->file);
      // The fatal ASSERT macros work only in functions that return void, so a failed parse is
      // recorded here and that key is left out of the opener.
      EXPECT_TRUE(parsed.ok()) << parsed.error().text();
      if (parsed.ok()) ids.insert(ids.end(), parsed->begin(), parsed->end());
    }
    return sops::AgeKeyOpener(ids);
  }

  // Encrypts for `k1_` alone unless the caller names groups, so such a document opens only with an
  // opener that holds `k1_`. On failure the test is marked as failed and an empty string comes
  // back, which lets the caller run on.
  static std::string MustEncrypt(std::string_view plain, Format f,
                                 test_sops::EncryptOptions opts = {}) {
    if (opts.groups.empty()) opts.groups = {{k1_.recipient}};
    auto enc = test_sops::Encrypt(plain, f, opts);
    EXPECT_TRUE(enc.ok()) << enc.error().text();
    return enc.ok() ? *enc : "";
  }

  static test_sops::AgeKey k1_, k2_, k3_;
};
test_sops::AgeKey SopsTest::k1_, SopsTest::k2_, SopsTest::k3_;

// Each store: the encrypted document opens with the independent reader to
// the expected data, and ours gives back the plain document byte for byte.
TEST_F(SopsTest, StoresRoundTrip) {
  struct Case {
    const char* name;
    Format format;
    const char* oracle_type;
    std::string plain;
    // Null skips the independent reader, as in the binary case.
    const char* expected_json;
  };
  // Each plain text is already in the layout the library writes, such as four-space indents in
  // YAML and tabs in JSON, because the output is compared byte for byte. The YAML values cover
  // what a round trip could lose: a quoted "true" that must stay a string, a large float, block
  // text with and without a final newline, and empty containers, which have no leaf to encrypt.
  // The binary case is 12 bytes: "raw", a newline, "bytes", a space and two non-text bytes.
  const std::vector<Case> cases = {
      {"yaml", Format::kYaml, "yaml",
       "name: app\n"
       "replicas: 3\n"
       "ratio: 0.5\n"
       "big: 1e+21\n"
       "enabled: true\n"
       "empty: \"\"\n"
       "quoted: \"true\"\n"
       "colon: 'a: b'\n"
       "tab: \"a\\tb\"\n"
       "list:\n"
       "    - a\n"
       "    - b: 1\n"
       "      c: two\n"
       "    - - x\n"
       "      - \"y\"\n"
       "nested:\n"
       "    deep:\n"
       "        password: s3cr3t\n"
       "        token_unencrypted: visible\n"
       "    multi: |-\n"
       "        line one\n"
       "        line two\n"
       "    kept: |\n"
       "        ends with newline\n"
       "none: {}\n"
       "nolist: []\n",
       R"({"name":"app","replicas":3,"ratio":0.5,"big":1e+21,"enabled":true,"empty":"","quoted":"true",)"
       R"("colon":"a: b","tab":"a\tb","list":["a",{"b":1,"c":"two"},["x","y"]],)"
       R"("nested":{"deep":{"password":"s3cr3t","token_unencrypted":"visible"},"multi":"line one\nline two",)"
       R"("kept":"ends with newline\n"},"none":{},"nolist":[]})"},
      {"yaml with comments", Format::kYaml, "yaml",
       "# written by hand\n"
       "name: app\n"
       "# the database\n"
       "db:\n"
       "    # who connects\n"
       "    user: admin\n"
       "    password: s3cr3t\n"
       "    # after the password\n"
       "list:\n"
       "    # first\n"
       "    - a\n"
       "    - #inside an entry\n"
       "      b: 1\n"
       "    # end of the list\n"
       "# end of the file\n",
       R"({"name":"app","db":{"user":"admin","password":"s3cr3t"},"list":["a",{"b":1}]})"},
      {"json", Format::kJson, "json",
       "{\n\t\"a\": 1,\n\t\"b\": [\n\t\ttrue,\n\t\t\"x\"\n\t],\n\t\"c\": {\n\t\t\"d\": 1.5\n\t},\n"
       "\t\"html\": \"\\u003ctag\\u003e\\u0026\"\n}\n",
       R"({"a":1,"b":[true,"x"],"c":{"d":1.5},"html":"<tag>&"})"},
      {"dotenv", Format::kDotenv, "env", "A=1\n#a comment\nB=multi\\nline\nEMPTY=\n",
       R"({"A":"1","B":"multi\nline","EMPTY":""})"},
      {"binary", Format::kBinary, "json", std::string("raw\nbytes \x01\xff", 12), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string enc = MustEncrypt(c.plain, c.format);
    // Only the YAML cases contain this password; in the others the check passes trivially.
    ASSERT_EQ(enc.find("s3cr3t"), std::string::npos);
    // Comments are encrypted like values.
    ASSERT_EQ(enc.find("the database"), std::string::npos);
    if (c.expected_json != nullptr) {
      auto oracle = test_sops::OracleDecrypt(enc, c.oracle_type, IdentityLine(k1_.file));
      ASSERT_TRUE(oracle.ok()) << oracle.error().text() << "\n" << enc;
      // Both sides are parsed first, so differences in spacing between the two JSON texts do not
      // matter.
      EXPECT_EQ(platform::json::Parse(*oracle).value(),
                platform::json::Parse(c.expected_json).value());
    }
    auto plain = sops::DecryptDocument(enc, c.format, c.format, Opener({&k1_}));
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, c.plain);
  }
}

// A document decrypted into another format: YAML in, JSON and dotenv out.
TEST_F(SopsTest, ConvertsBetweenFormats) {
  // `b` stands before `a`, so the expected outputs also show that document order is kept and keys
  // are not sorted. The integer stays a bare number in JSON, while dotenv writes both values as
  // plain text.
  std::string enc = MustEncrypt("b: 2\na: x\n", Format::kYaml);
  auto json = sops::DecryptDocument(enc, Format::kYaml, Format::kJson, Opener({&k1_}));
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_EQ(*json, "{\n\t\"b\": 2,\n\t\"a\": \"x\"\n}\n");
  auto env = sops::DecryptDocument(enc, Format::kYaml, Format::kDotenv, Opener({&k1_}));
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_EQ(*env, "b=2\na=x\n");
}

// INI documents (the independent reader has none): sections and their
// comments come back byte for byte, values that need quotes keep them, and
// the unencrypted suffix works on the key inside its section.
TEST_F(SopsTest, IniRoundTrip) {
  // Equal signs line up within a section: `port_unencrypted` has 16 characters, so `host` is
  // followed by 13 spaces, while the only key of `[cache]` needs one. The password is in
  // backquotes because ";" and "#" can start a comment in INI.
  const std::string plain =
      "; written by hand\n"
      "[database]\n"
      "; the primary\n"
      "host             = db.example\n"
      "password         = `p;ss#word`\n"
      "port_unencrypted = 5432\n"
      "\n"
      "[cache]\n"
      "url = redis://cache:6379/0\n"
      "\n";
  std::string enc = MustEncrypt(plain, Format::kIni);
  EXPECT_NE(enc.find("[sops]\n"), std::string::npos);
  EXPECT_NE(enc.find("port_unencrypted = 5432\n"), std::string::npos);
  EXPECT_EQ(enc.find("db.example"), std::string::npos);
  auto out = sops::DecryptDocument(enc, Format::kIni, Format::kIni, Opener({&k1_}));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, plain);
  auto json = sops::DecryptDocument(enc, Format::kIni, Format::kJson, Opener({&k1_}));
  ASSERT_TRUE(json.ok()) << json.error().text();
  // The backquotes are INI syntax and not part of the value, so they are gone in JSON.
  EXPECT_NE(json->find("\"password\": \"p;ss#word\""), std::string::npos) << *json;

  // A line that is neither a section, a comment nor a key is refused
  // without being quoted.
  auto bad = sops::LoadPlain(Format::kIni, "[a]\nsecret-line-without-delimiter\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().find("secret-line"), std::string::npos);
}

// Three key groups with a threshold of two: any two recover the data key,
// one alone does not.
TEST_F(SopsTest, ShamirKeyGroups) {
  test_sops::EncryptOptions opts;
  // Three groups of one recipient each, so every key yields one part. Putting the three recipients
  // into one group would instead let any single key open the document.
  opts.groups = {{k1_.recipient}, {k2_.recipient}, {k3_.recipient}};
  opts.threshold = 2;
  std::string enc = MustEncrypt("secret: value\n", Format::kYaml, opts);
  auto oracle = test_sops::OracleDecrypt(enc, "yaml", IdentityLine(k1_.file));
  // The independent reader has no Shamir support; ours is checked on its own.
  (void)oracle;
  // These are all the pairs that three keys allow. The last one leaves group 0 closed, so recovery
  // cannot depend on the first group.
  for (auto keys : {std::initializer_list<const test_sops::AgeKey*>{&k1_, &k2_},
                    std::initializer_list<const test_sops::AgeKey*>{&k1_, &k3_},
                    std::initializer_list<const test_sops::AgeKey*>{&k2_, &k3_}}) {
    auto plain = sops::DecryptDocument(enc, Format::kYaml, Format::kYaml, Opener(keys));
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, "secret: value\n");
  }
  // `k2_` opens only group 1, which gives one part where two are needed. The report must still
  // list every group, including the one that succeeded.
  auto one = sops::DecryptDocument(enc, Format::kYaml, Format::kYaml, Opener({&k2_}));
  ASSERT_FALSE(one.ok());
  EXPECT_NE(one.error().text().find(
                "cannot get sops data key: Failed to get the data key required to decrypt "
                "the SOPS file.\n\nGroup 0: FAILED\n"),
            std::string::npos)
      << one.error().text();
  EXPECT_NE(one.error().text().find("Group 1: SUCCESS\nGroup 2: FAILED\n"), std::string::npos);
  // The report breaks its sentences over several lines; turning newlines into spaces lets the
  // search find the sentence wherever it was wrapped.
  std::string flat = std::regex_replace(one.error().text(), std::regex("\n"), " ");
  EXPECT_NE(flat.find("Shamir threshold of 2, but only 1 part(s) were successfully recovered"),
            std::string::npos);
}

// OpenPGP keys made by gpg: the data key opens through a private keyring
// home that holds the imported private key, and the home, with the agent
// GnuPG started for it, is gone once it is released.
TEST_F(SopsTest, PgpKeysThroughAPrivateKeyring) {
  // The writer's own keyring, gone with its agent on every way out.
  struct WriterHome {
    // The process ID keeps test processes that run at the same time from sharing a keyring.
    std::string path = fs::temp_directory_path() / ("sops-pgp-" + std::to_string(getpid()));
    // The agent is stopped first because gpgconf finds it through the home directory, which the
    // next line deletes. As a destructor this also runs when an ASSERT leaves the test early.
    ~WriterHome() {
      test_sops::StopGpgAgent(path);
      fs::remove_all(path);
    }
  } writer;
  fs::create_directories(writer.path);
  // Done before gpg first uses the directory, since gpg warns about a home that other users can
  // access.
  fs::permissions(writer.path, fs::perms::owner_all);
  auto key = test_sops::GeneratePgpKey(writer.path, "sops-test");
  ASSERT_TRUE(key.ok()) << key.error().text();
  test_sops::EncryptOptions opts;
  // A fingerprint is purely hexadecimal, which makes the writer wrap the data key with gpg, using
  // the public key in `gnupg_home`.
  opts.groups = {{key->fingerprint}};
  opts.gnupg_home = writer.path;
  std::string enc = MustEncrypt("secret: value\n", Format::kYaml, opts);

  // Declared outside the block because the path is still needed after `home` has been destroyed at
  // the block's end.
  std::string home_path;
  {
    auto home = sops::GnuPGHome::New();
    ASSERT_TRUE(home.ok()) << home.error().text();
    home_path = home->path();
    EXPECT_EQ(fs::status(home_path).permissions(), fs::perms::owner_all);
    // GnuPG may place its agent's sockets inside the home, and a Unix socket path on Linux is
    // limited to about 108 bytes, so the directory has to leave room for the socket names.
    EXPECT_LT(home_path.size(), 60u);
    EXPECT_EQ(ToString(home->Import("not a key")), "no OpenPGP keys found");
    // An `Error` counts as true when it holds a failure, so false means the key was imported. It
    // also shows that the rejected import before it left the home usable.
    ASSERT_FALSE(home->Import(key->armored_secret)) << "import";
    auto ids = sops::ParseAgeIdentities(k1_.file);
    ASSERT_TRUE(ids.ok());
    sops::KeyOpener age = sops::AgeKeyOpener(*ids);
    // Sends each master key to the opener for its kind. It refers to `home` and `age` by
    // reference, so it must not be used after this block.
    sops::KeyOpener both = [&](const sops::MasterKey& k) -> platform::core::Result<std::string> {
      return k.kind == "pgp" ? home->Decrypt(k.enc) : age(k);
    };
    auto plain = sops::DecryptDocument(enc, Format::kYaml, Format::kYaml, both);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, "secret: value\n");
    // Decryption has made GnuPG start an agent for this home. Checking that it runs now gives
    // meaning to the check after the block that it is gone.
    EXPECT_TRUE(test_sops::GpgAgentRunningUnder(home_path));
  }
  EXPECT_FALSE(fs::exists(home_path));
  EXPECT_FALSE(test_sops::GpgAgentRunningUnder(home_path));
}

// Damages one encrypted document in different ways, or passes small unencrypted ones, and compares
// the whole error text. No message may repeat the secret "hunter2".
TEST_F(SopsTest, DecryptionErrors) {
  std::string enc = MustEncrypt("password: hunter2\nreplicas: 3\nother: x\n", Format::kYaml);
  // Returns the complete "ENC[...]" text of a key. The pattern stops at the first closing bracket,
  // which is the end of the value. `key` is used as part of a regular expression, so special
  // characters in it would need escaping.
  auto value_of = [&](const std::string& key) {
    std::smatch m;
    std::regex_search(enc, m, std::regex(key + ": (ENC\\[[^\\]]*\\])"));
    return m[1].str();
  };
  std::string password = value_of("password");
  std::string replicas = value_of("replicas");
  // Takes the text by value, so `enc` stays intact for the other cases. Only the first match is
  // replaced, and `from` must occur in the text: otherwise `find` gives `npos` and
  // `std::string::replace` throws.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string recipient = k1_.recipient;
  struct Case {
    const char* name;
    std::string document;
    std::string want;
  };
  // In the second case `other` receives the ciphertext of `password`; the key is right but the
  // authenticated path differs, so the cipher rejects it. The fourth puts a bare 3 where an
  // encrypted string belongs. The last two documents have no metadata either, yet the expected
  // errors name the sequence and the key type, so those checks have to come before the one for
  // metadata.
  const std::vector<Case> cases = {
      {"no key opens the data key", enc,
       "cannot get sops data key: Failed to get the data key required to decrypt the SOPS file.\n\n"
       "Group 0: FAILED\n  " +
           recipient +
           ": FAILED\n"
           "    - | failed to decrypt sops data key with age: no identity\n"
           "      | matched any of the recipients\n\n"
           "Recovery failed because no master key was able to decrypt the file. In\n"
           "order for SOPS to recover the file, at least one key has to be successful,\n"
           "but none were."},
      {"value moved to another path", replace(enc, value_of("other"), password),
       "error decrypting sops tree: Error walking tree: Could not decrypt value: Could not decrypt "
       "with AES_GCM: "
       "cipher: message authentication failed"},
      {"value not in the format", replace(enc, password, "ENC[hunter2-plain]"),
       "error decrypting sops tree: Error walking tree: Could not decrypt value: Input string "
       "<redacted> does not "
       "match sops' data format"},
      {"non-string leaf", replace(enc, replicas, "3"),
       "error decrypting sops tree: Error walking tree: Could not decrypt value: expected an "
       "encrypted string, "
       "found a value of type int"},
      {"no metadata", "a: b\n", "failed to load encrypted YAML data: sops metadata not found"},
      {"sequence document", "- a\n",
       "failed to load encrypted YAML data: YAML documents that are sequences are "
       "not supported"},
      {"non-string key", "1: a\n",
       "failed to load encrypted YAML data: Tree contains a non-string key (type "
       "int): 1. Only string keys are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is picked by its name, so renaming it would hand it `k1_`, which opens the
    // document. `k2_` is not among the recipients.
    auto opener =
        std::string(c.name) == "no key opens the data key" ? Opener({&k2_}) : Opener({&k1_});
    auto out = sops::DecryptDocument(c.document, Format::kYaml, Format::kYaml, opener);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), c.want);
    EXPECT_EQ(out.error().text().find("hunter2"), std::string::npos);
  }
}

// Joins two whole key files, so comments and blank lines between identities must be skipped and
// the order kept. Deriving each recipient from its secret key must give the public key that
// age-keygen printed.
TEST_F(SopsTest, AgeIdentities) {
  auto parsed = sops::ParseAgeIdentities(k1_.file + "\n" + k2_.file);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(sops::AgeRecipient((*parsed)[0]), k1_.recipient);
  EXPECT_EQ(sops::AgeRecipient((*parsed)[1]), k2_.recipient);
  struct Case {
    std::string text;
    std::string want;
  };
  std::string line = IdentityLine(k1_.file);
  std::string bad_checksum = line;
  // The last character becomes "Q", or "P" if it was "Q" already, so it changes in every run. Both
  // letters belong to the Bech32 alphabet, which leaves the checksum as the reason for refusal.
  bad_checksum.back() = bad_checksum.back() == 'Q' ? 'P' : 'Q';
  const std::vector<Case> cases = {
      {"# only a comment\n\n", "no secret keys found"},
      {"AGE-PLUGIN-YUBIKEY-1QQQQQQ\n", "error at line 1: age plugin identities are not supported"},
      {"# key\n" + bad_checksum + "\n", "error at line 2: unknown identity type"},
      {"age1notanidentity\n", "error at line 1: unknown identity type"},
  };
  for (const Case& c : cases) {
    auto r = sops::ParseAgeIdentities(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
