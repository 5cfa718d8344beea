// cel-eval [--bindings FILE | --json FILE] EXPRESSION
//
// Evaluates EXPRESSION in parse-only mode. --bindings names a JSON object
// from variable name to a value in the protobuf JSON form of cel.expr.Value;
// --json names a plain JSON object whose top-level fields become the
// variables. Prints the result as a cel.expr.Value in JSON and exits 0, or
// prints {"error": "<text>"} and exits 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/cel/program.h"
#include "platform/cel/value_json.h"
#include "platform/core/files.h"

namespace {

using platform::cel::Json;

int Fail(const std::string& text) {
  std::cout << Json{{"error", text}}.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 1;
}

bool ReadJsonFile(const std::string& path, Json* out, std::string* err) {
  auto text = platform::core::ReadFile(path);
  if (!text.ok()) {
    *err = "cannot read " + path;
    return false;
  }
  *out = Json::parse(*text, nullptr, false);
  if (out->is_discarded() || !out->is_object()) {
    *err = path + ": not a JSON object";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bindings_file, json_file, expr;
  bool have_expr = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--bindings" || a == "--json") && i + 1 < argc) {
      (a == "--bindings" ? bindings_file : json_file) = argv[++i];
    } else if (!have_expr) {
      // Anything else is the expression, even when it starts with "-".
      expr = a;
      have_expr = true;
    } else {
      return Fail("usage: cel-eval [--bindings FILE | --json FILE] EXPRESSION");
    }
  }
  if (!have_expr || (!bindings_file.empty() && !json_file.empty())) {
    return Fail("usage: cel-eval [--bindings FILE | --json FILE] EXPRESSION");
  }

  Json doc = Json::object();
  std::string err;
  platform::cel::MapActivation bindings;
  if (!bindings_file.empty()) {
    if (!ReadJsonFile(bindings_file, &doc, &err)) return Fail(err);
    for (const auto& [name, v] : doc.items()) {
      auto value = platform::cel::ValueFromProtoJson(v);
      if (!value.ok()) return Fail("binding " + name + ": " + value.error().text());
      bindings.Set(name, *value);
    }
  } else if (!json_file.empty()) {
    if (!ReadJsonFile(json_file, &doc, &err)) return Fail(err);
  }
  platform::cel::JsonActivation json_vars(doc, /*dotted_names=*/true);
  const platform::cel::Activation& vars =
      bindings_file.empty() ? static_cast<const platform::cel::Activation&>(json_vars) : bindings;

  auto program = platform::cel::Program::Compile(expr, platform::cel::EnvOptions{});
  if (!program.ok()) return Fail(program.error().text());
  auto ctx = platform::core::Context::Background();
  auto result = (*program)->Evaluate(ctx, vars);
  if (!result.ok()) return Fail(result.error().text());
  auto out = platform::cel::ValueToProtoJson(*result);
  if (!out.ok()) return Fail(out.error().text());
  std::cout << out->dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}
