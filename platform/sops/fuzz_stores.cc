// libFuzzer target over the document readers: the first byte picks the
// format, the rest is read as a plain and as an encrypted document; plain
// trees are written back out and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sops/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace sops = platform::sops;
  auto format = static_cast<sops::Format>(data[0] % 5);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)sops::LoadEncrypted(format, in);
  auto tree = sops::LoadPlain(format, in);
  if (!tree.ok()) return 0;
  auto out = sops::EmitPlain(format, *tree);
  if (out.ok() && format == sops::Format::kYaml) {
    // What the YAML writer writes must read back.
    auto again = sops::LoadYaml(*out);
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
