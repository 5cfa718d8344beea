// libFuzzer target over the CEL parser, checker and evaluator. The input's
// first line is the expression; the rest, when it is a JSON object, gives the
// variables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cel/program.h"
#include "platform/cel/value_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view expr = in.substr(0, nl);
  platform::cel::Json vars = platform::cel::Json::object();
  if (nl != std::string_view::npos) {
    auto parsed = platform::cel::Json::parse(in.substr(nl + 1), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) vars = std::move(parsed);
  }
  auto ctx = platform::core::Context::Background();
  for (bool check : {false, true}) {
    platform::cel::EnvOptions opts;
    opts.check = check;
    opts.limits.max_cost = 20000;
    opts.limits.max_code_points = 4096;
    for (const auto& [name, _] : vars.items()) opts.variables[name] = platform::cel::Type::Dyn();
    auto program = platform::cel::Program::Compile(expr, opts);
    if (!program.ok()) continue;
    platform::cel::JsonActivation act(vars);
    auto v = (*program)->Evaluate(ctx, act);
    if (v.ok()) (void)platform::cel::ValueToProtoJson(*v);
  }
  return 0;
}
