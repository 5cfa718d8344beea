// Evaluates one health-check expression over many objects: compiled once,
// each object evaluated in place (no copy of the JSON). Prints the best
// round's time per object and how many objects were true.
// Usage: bench_cel_eval OBJECTS.json ROUNDS EXPRESSION
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/cel/program.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_cel_eval OBJECTS.json ROUNDS EXPRESSION\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream ss;
  ss << in.rdbuf();
  auto objects = platform::cel::Json::parse(ss.str(), nullptr, false);
  if (objects.is_discarded() || !objects.is_array()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  int rounds = std::atoi(argv[2]);
  auto program = platform::cel::Program::Compile(argv[3], {});
  if (!program.ok()) {
    std::fprintf(stderr, "%s\n", program.error().text().c_str());
    return 1;
  }
  auto ctx = platform::core::Context::Background();
  double best = 1e300;
  int trues = 0;
  for (int r = 0; r < rounds; ++r) {
    trues = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& o : objects) {
      platform::cel::JsonActivation vars(o);
      auto v = (*program)->Evaluate(ctx, vars);
      if (v.ok() && v->kind() == platform::cel::Value::Kind::kBool && v->AsBool()) ++trues;
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns);
  }
  std::printf("{\"objects\": %zu, \"trues\": %d, \"ns_per_object\": %.1f}\n", objects.size(), trues,
              best / static_cast<double>(objects.size()));
  return 0;
}
