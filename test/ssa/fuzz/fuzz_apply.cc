// libFuzzer target for reading and applying manifests: a throw or a
// sanitizer report ends the run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "test/ssa/fuzz/apply_manifests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  test::ssa::fuzz::ReadAndApply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
