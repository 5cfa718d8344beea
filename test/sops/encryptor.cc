#include "test/sops/encryptor.h"

#include <openssl/rand.h>

#include "platform/core/context.h"
#include "platform/core/duration.h"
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

Result<std::string> AgeWrap(const std::string& key, const std::string& recipient) {
  platform::process::Command cmd;
  cmd.argv = {"age", "-a", "-r", recipient};
  cmd.input = key;
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  if (!run.ok()) return run.error();
  if (!run->Succeeded()) return Error::New("age failed: " + run->err);
  return run->out;
}

}  // namespace

Result<std::string> Encrypt(std::string_view plain, sops::Format format,
                            const EncryptOptions& opts) {
  auto tree = sops::LoadPlain(format, plain);
  if (!tree.ok()) return tree.error();
  sops::Metadata m;
  m.last_modified = platform::core::FormatRFC3339(platform::core::Now());
  m.version = "3.9.4";
  m.shamir_threshold = opts.threshold;
  m.rule = opts.rule;
  m.rule_value = opts.rule_value;
  m.mac_only_encrypted = opts.mac_only_encrypted;
  std::string data_key = RandomBytes(32);
  std::vector<std::string> parts =
      opts.groups.size() > 1
          ? sops::ShamirSplit(data_key, static_cast<int>(opts.groups.size()), opts.threshold)
          : std::vector<std::string>{data_key};
  for (size_t g = 0; g < opts.groups.size(); ++g) {
    sops::KeyGroup group;
    for (const std::string& r : opts.groups[g]) {
      auto enc = AgeWrap(parts[g], r);
      if (!enc.ok()) return enc.error();
      group.push_back(sops::MasterKey{"age", *enc, {{"recipient", r}}});
    }
    m.key_groups.push_back(std::move(group));
  }
  auto mac = sops::ComputeMac(*tree, m);
  if (!mac.ok()) return mac.error();
  Error err = sops::WalkLeaves(
      *tree, m, [&](sops::Value& leaf, const std::vector<std::string>& path, bool enc) {
        if (!enc) return Error();
        auto sealed = sops::EncryptValue(leaf, data_key, sops::AdditionalData(path));
        if (!sealed.ok()) return sealed.error();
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
  return AgeKey{run->out, run->out.substr(at + 14, end - at - 14)};
}

Result<std::string> OracleDecrypt(std::string_view document, std::string_view file_type,
                                  std::string_view age_identity) {
  platform::process::Command cmd;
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
