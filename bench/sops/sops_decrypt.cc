// The SOPS side of bench/sops/run.sh:
//   bench_sops_decrypt encrypt PLAIN.yaml OUT.yaml RECIPIENT   (the fixture)
//   bench_sops_decrypt decrypt FILE.yaml KEYFILE [json]        (the timed run)
// The timed run reads the age key file and the document, decrypts it and
// writes it out (as YAML, or as JSON to compare with the other reader).
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/core/files.h"
#include "platform/sops/age.h"
#include "platform/sops/decrypt.h"
#include "platform/sops/store.h"
#include "test/sops/encryptor.h"

namespace sops = platform::sops;

namespace {

int Fail(const std::string& what) {
  std::cerr << what << "\n";
  return 1;
}

int Encrypt(const std::string& plain_path, const std::string& out_path,
            const std::string& recipient) {
  auto plain = platform::core::ReadFile(plain_path);
  if (!plain.ok()) return Fail(plain.error().text());
  test_sops::EncryptOptions opts;
  opts.groups = {{recipient}};
  auto enc = test_sops::Encrypt(*plain, sops::Format::kYaml, opts);
  if (!enc.ok()) return Fail(enc.error().text());
  FILE* f = std::fopen(out_path.c_str(), "wb");
  if (f == nullptr) return Fail("cannot write " + out_path);
  std::fwrite(enc->data(), 1, enc->size(), f);
  return std::fclose(f) == 0 ? 0 : Fail("cannot write " + out_path);
}

int Decrypt(const std::string& path, const std::string& key_path, bool json) {
  auto doc = platform::core::ReadFile(path);
  auto key = platform::core::ReadFile(key_path);
  if (!doc.ok() || !key.ok()) return Fail("cannot read the document or the key");
  auto ids = sops::ParseAgeIdentities(*key);
  if (!ids.ok()) return Fail(ids.error().text());
  auto out = sops::DecryptDocument(*doc, sops::Format::kYaml,
                                   json ? sops::Format::kJson : sops::Format::kYaml,
                                   sops::AgeKeyOpener(*ids));
  if (!out.ok()) return Fail(out.error().text());
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "encrypt" && argc == 5) return Encrypt(argv[2], argv[3], argv[4]);
  if (mode == "decrypt" && (argc == 4 || argc == 5)) {
    return Decrypt(argv[2], argv[3], argc == 5 && std::string(argv[4]) == "json");
  }
  return Fail(
      "usage: bench_sops_decrypt encrypt PLAIN OUT RECIPIENT | decrypt FILE KEYFILE [json]");
}
