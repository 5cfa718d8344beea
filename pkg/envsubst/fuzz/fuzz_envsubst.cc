// libFuzzer target for the substitution language: parse and evaluate any
// text with values taken from the input, and match globs. Checks that
// nothing crashes and that a parse error leaves the input unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/envsubst/envsubst.h"
#include "pkg/envsubst/path/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "value\x00text": the value every variable has; without a NUL the text
  // alone, with a few fixed values.
  std::string value = "hello/wörld";
  std::string_view text = in;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    value = std::string(in.substr(0, nul));
    text = in.substr(nul + 1);
  }
  auto lookup = [&](std::string_view name) -> std::pair<std::string, bool> {
    if (name == "missing") return {"", false};
    if (name == "neg") return {"-3", true};
    return {value, true};
  };
  pkg::envsubst::EvalResult r =
      pkg::envsubst::Eval(platform::core::Context::Background(), text, lookup);
  if (r.err && !r.err.Is(pkg::envsubst::ErrVarNotSet())) {
    if (r.text != text) std::abort();
  }
  (void)pkg::envsubst::path::Match(value, text.substr(0, 256));
  return 0;
}
