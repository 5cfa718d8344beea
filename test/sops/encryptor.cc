/*
 * Builds SOPS documents for the tests and drives the outside tools they need. `Encrypt` draws one
 * random data key, wraps it for every recipient, computes the MAC over the plain tree, replaces
 * the selected leaves with ciphertext in place and seals the MAC last. The remaining functions
 * make age and OpenPGP keys, look for or stop a gpg-agent, and open a document with a separate
 * reader, in each case through child processes or `/proc`. Failures of tools and of the SOPS
 * library travel back as `Result` errors, with a failed tool's error output in the text.
 */
#include "test/sops/encryptor.h"

#include <openssl/rand.h>

#include <filesystem>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/files.h"
#include "platform/process/process.h"
#include "platform/sops/shamir.h"
#include "platform/sops/value.h"
#include "platform/sops/walk.h"

namespace test_sops {
namespace {

using platform::core::Error;
using platform::core::Result;
namespace sops = platform::sops;

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The input goes to the tool outside its argument list, so a data key passed here does not show up
// in the process table. A tool that could not be run and one that ran without succeeding both
// become errors.
Result<std::string> RunTool(std::vector<std::string> argv, const std::string& input) {
  platform::process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.input = input;
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  if (!run.ok()) return run.error();
  if (!run->Succeeded()) return Error::New(cmd.argv[0] + " failed: " + run->err);
  return run->out;
}

// The data key (or a group's part of it) for one recipient.
Result<sops::MasterKey> Wrap(const std::string& key, const std::string& recipient,
                             const EncryptOptions& opts) {
  const std::string& gnupg_home = opts.gnupg_home;
  // This test has to come before the hexadecimal one: the "g" in "age1" is not a hexadecimal
  // digit, so an age recipient would otherwise be sent to the key service.
  if (recipient.starts_with("age1")) {
    auto enc = RunTool({"age", "-a", "-r", recipient}, key);
    if (!enc.ok()) return enc.error();
    return sops::MasterKey{"age", *enc, {{"recipient", recipient}}};
  }
  // One character outside the hexadecimal digits is enough to choose the key service, for example
  // the colons of an ARN. A fingerprint must therefore be written without spaces.
  if (recipient.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
    if (!opts.key_service) return Error::New("no key service for " + recipient);
    return opts.key_service(recipient, key);
  }
  // In batch mode gpg cannot ask whether a public key really belongs to its owner, so the trust
  // model accepts each key as it is.
  auto enc = RunTool({"gpg", "--homedir", gnupg_home, "--batch", "--yes", "--trust-model", "always",
                      "-e", "-a", "-r", recipient},
                     key);
  if (!enc.ok()) return enc.error();
  return sops::MasterKey{"pgp", *enc, {{"created_at", "2026-01-01T00:00:00Z"}, {"fp", recipient}}};
}

}  // namespace

// Only assembles the record: `enc` is stored as given and no key service is contacted.
sops::MasterKey AzureKeyVaultKey(const std::string& vault_url, const std::string& name,
                                 const std::string& version, const std::string& enc) {
  return sops::MasterKey{"azure_kv",
                         enc,
                         {{"vault_url", vault_url},
                          {"name", name},
                          {"version", version},
                          {"created_at", "2026-01-01T00:00:00Z"}}};
}

sops::MasterKey GCPKMSKey(const std::string& resource_id, const std::string& enc) {
  return sops::MasterKey{
      "gcp_kms", enc, {{"resource_id", resource_id}, {"created_at", "2026-01-01T00:00:00Z"}}};
}

Result<std::string> Encrypt(std::string_view plain, sops::Format format,
                            const EncryptOptions& opts) {
  auto tree = sops::LoadPlain(format, plain);
  if (!tree.ok()) return tree.error();
  sops::Metadata m;
  // Set before the MAC is sealed, because this exact string is the additional data of that
  // encryption.
  m.last_modified = platform::core::FormatRFC3339(platform::core::Now());
  m.version = "3.9.4";
  m.shamir_threshold = opts.threshold;
  m.rule = opts.rule;
  m.rule_value = opts.rule_value;
  m.mac_only_encrypted = opts.mac_only_encrypted;
  // 32 bytes is the key length of AES-256.
  std::string data_key = RandomBytes(32);
  // `parts[g]` belongs to `groups[g]`. Three groups with a threshold of 2 give three parts, two of
  // which rebuild the key; a single group gets the whole data key and the threshold plays no role
  // in the split.
  std::vector<std::string> parts =
      opts.groups.size() > 1
          ? sops::ShamirSplit(data_key, static_cast<int>(opts.groups.size()), opts.threshold)
          : std::vector<std::string>{data_key};
  for (size_t g = 0; g < opts.groups.size(); ++g) {
    sops::KeyGroup group;
    // Every recipient of a group wraps the same part, so one of its private keys is enough to
    // recover that part.
    for (const std::string& r : opts.groups[g]) {
      auto wrapped = Wrap(parts[g], r, opts);
      if (!wrapped.ok()) return wrapped.error();
      group.push_back(std::move(wrapped).value());
    }
    m.key_groups.push_back(std::move(group));
  }
  // Must run before the walk below, which overwrites the tree's plain values with ciphertext.
  auto mac = sops::ComputeMac(*tree, m);
  if (!mac.ok()) return mac.error();
  Error err = sops::WalkLeaves(
      *tree, m, [&](sops::Value& leaf, const std::vector<std::string>& path, bool enc) {
        // An empty `Error` means success, so a leaf the rule leaves in plain text stays as it is
        // and the walk goes on.
        if (!enc) return Error();
        // The path is authenticated along with the value, so ciphertext moved under another key no
        // longer decrypts.
        auto sealed = sops::EncryptValue(leaf, data_key, sops::AdditionalData(path));
        if (!sealed.ok()) return sealed.error();
        // A comment stays a comment, so it is not turned into a data value. Any other leaf becomes
        // a string whatever its type was: the integer 3 turns into "ENC[...]" text.
        leaf = std::holds_alternative<sops::Comment>(leaf.v) ? sops::Value{sops::Comment{*sealed}}
                                                             : sops::Value{*sealed};
        return Error();
      });
  if (err) return err;
  auto sealed_mac = sops::EncryptValue(sops::Value{*mac}, data_key, m.last_modified);
  if (!sealed_mac.ok()) return sealed_mac.error();
  m.mac = *sealed_mac;
  return sops::EmitEncrypted(format, *tree, m);
}

Result<AgeKey> GenerateAgeKey() {
  platform::process::Command cmd;
  cmd.argv = {"age-keygen"};
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  if (!run.ok()) return run.error();
  if (!run->Succeeded()) return Error::New("age-keygen failed: " + run->err);
  size_t at = run->out.find("# public key: ");
  if (at == std::string::npos) return Error::New("age-keygen wrote no public key");
  size_t end = run->out.find('\n', at);
  // The marker "# public key: " is 14 characters long, so the recipient starts at `at + 14` and
  // runs to the end of the line. Without a final newline the count exceeds what is left and
  // `substr` stops at the end of the output.
  return AgeKey{run->out, run->out.substr(at + 14, end - at - 14)};
}

// Runs gpg three times: to create the key, to find its fingerprint through the mail address built
// from `name`, and to export the private key by that fingerprint.
Result<PgpKey> GeneratePgpKey(const std::string& gnupg_home, const std::string& name) {
  auto made =
      RunTool({"gpg", "--homedir", gnupg_home, "--batch", "--passphrase", "", "--quick-gen-key",
               name + " <" + name + "@quarvel.test>", "future-default", "default", "never"},
              "");
  if (!made.ok()) return made.error();
  auto listed = RunTool({"gpg", "--homedir", gnupg_home, "--batch", "--with-colons",
                         "--list-secret-keys", name + "@quarvel.test"},
                        "");
  if (!listed.ok()) return listed.error();
  // The first "fpr" record is the primary key's: field 10.
  size_t at = listed->find("\nfpr:");
  if (at == std::string::npos) return Error::New("gpg listed no fingerprint");
  // For a record "fpr:::::::::AB12:" the last colon is cut off first, and what follows the then
  // last colon is "AB12". `at` points at the newline before the record, hence the `+ 1`.
  std::string line = listed->substr(at + 1, listed->find('\n', at + 1) - at - 1);
  std::string fp = line.substr(0, line.rfind(':'));
  fp = fp.substr(fp.rfind(':') + 1);
  auto secret = RunTool(
      {"gpg", "--homedir", gnupg_home, "--batch", "--armor", "--export-secret-keys", fp}, "");
  if (!secret.ok()) return secret.error();
  return PgpKey{fp, *secret};
}

// Matches by substring, so `dir` also matches a longer path that begins with it. Entries of
// `/proc` without a readable `cmdline` are passed over, and if `/proc` cannot be opened the loop
// has nothing to visit and the answer is false.
bool GpgAgentRunningUnder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    // A process may end while it is read: its file then reads as empty.
    auto cmdline = platform::core::ReadFile((e.path() / "cmdline").string());
    if (cmdline.ok() && cmdline->find("gpg-agent") != std::string::npos &&
        cmdline->find(dir) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void StopGpgAgent(const std::string& gnupg_home) {
  (void)RunTool({"gpgconf", "--homedir", gnupg_home, "--kill", "gpg-agent"}, "");
}

// Does not go through `RunTool`, which sets neither a working directory nor an environment. The
// identity is added to the current environment, so node keeps its usual variables and the secret
// stays out of the arguments.
Result<std::string> OracleDecrypt(std::string_view document, std::string_view file_type,
                                  std::string_view age_identity) {
  platform::process::Command cmd;
  // `QV_SOPS_ORACLE_DIR` must be defined as a string literal, since it is joined to the next
  // literal at compile time.
  cmd.argv = {"node", QV_SOPS_ORACLE_DIR "/oracle.mjs", std::string(file_type)};
  cmd.dir = QV_SOPS_ORACLE_DIR;
  cmd.input = std::string(document);
  cmd.env = platform::process::MergeEnvironment(platform::process::CurrentEnvironment(),
                                                {"SOPS_AGE_KEY=" + std::string(age_identity)});
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  if (!run.ok()) return run.error();
  if (!run->Succeeded()) return Error::New("sops-age failed: " + run->err);
  return run->out;
}

}  // namespace test_sops
