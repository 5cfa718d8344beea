// Runs the official CEL conformance cases (exported from the pinned npm
// package @bufbuild/cel-spec at test time) through our evaluator in
// parse-only mode and reports the pass rate per section. Any failure of an
// in-scope case that is not on the known-failure list fails the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "platform/cel/program.h"
#include "platform/cel/value_json.h"
#include "platform/process/process.h"

namespace {

using platform::cel::Json;
using platform::cel::Value;

// Whole sections left out, with the reason.
const std::map<std::string, std::string>& SkippedSections() {
  // Keys are section paths in the form Walk builds them, so "dynamic" drops a whole top-level
  // suite while "comparisons/eq_wrapper" drops one section inside a suite that still runs. The
  // text is printed by Report. The map is allocated once and not destroyed, which avoids any
  // destruction order at exit.
  static const auto* m = new std::map<std::string, std::string>{
      {"bindings_ext", "cel.bind is not part of the environment health checks use"},
      {"block_ext", "cel.block is an internal optimiser form"},
      {"dynamic", "protobuf wrapper and well-known message types"},
      {"enums", "protobuf enums"},
      {"math_ext", "the math extension is not part of the environment"},
      {"macros2", "two-variable comprehensions are not part of the environment"},
      {"namespace", "containers are not used"},
      {"proto2", "protobuf messages"},
      {"proto2_ext", "protobuf extensions"},
      {"proto3", "protobuf messages"},
      {"unknowns", "partial evaluation is not used"},
      {"wrappers", "protobuf wrapper types"},
      {"comparisons/eq_wrapper", "protobuf wrapper types"},
      {"parse/struct_field_names", "protobuf message construction"},
      {"plumbing/check_inputs", "checked-expression input"},
      {"conversions/identity", "protobuf message identity"},
  };
  return *m;
}

// In-scope cases we do not pass, with the reason.
const std::map<std::string, std::string>& KnownFailures() {
  // Keys are case ids as Run builds them: section path, slash, case name, so case "c" in section
  // "a/b" is "a/b/c". An entry must go once its case passes, because the test reports a listed
  // case that passes as a failure.
  static const auto* m = new std::map<std::string, std::string>{};
  return *m;
}

// A case needs protobuf messages when its text, container or bindings
// mention message types.
bool NeedsProtobuf(const Json& t) {
  // The expression is searched on its own for names that only matter in source text; the dump
  // covers the whole case, including bindings, declared types and expected results.
  std::string expr = t.value("expr", "");
  std::string dump = t.dump();
  // Timestamp and Duration are native CEL types, so naming them does not exclude a case. An
  // expression that names Timestamp and also google.protobuf.Any is still excluded, by the dump
  // search below.
  bool wellknown_time = expr.find("google.protobuf.Timestamp") != std::string::npos ||
                        expr.find("google.protobuf.Duration") != std::string::npos;
  // The "google.protobuf.Int" prefix catches Int32Value and Int64Value alike. The patterns with
  // quotes match a complete JSON key or string, not the same word inside the expression, where
  // dump() escapes the quotes.
  return expr.find("TestAllTypes") != std::string::npos ||
         (expr.find("google.protobuf.") != std::string::npos && !wellknown_time) ||
         t.contains("container") || dump.find("google.protobuf.Int") != std::string::npos ||
         dump.find("google.protobuf.UInt") != std::string::npos ||
         dump.find("google.protobuf.Any") != std::string::npos ||
         dump.find("google.protobuf.Struct") != std::string::npos ||
         dump.find("google.protobuf.Value") != std::string::npos ||
         dump.find("google.protobuf.ListValue") != std::string::npos ||
         dump.find("conformance.proto") != std::string::npos ||
         dump.find("\"messageType\"") != std::string::npos ||
         dump.find("\"enumValue\"") != std::string::npos ||
         dump.find("\"unknown\"") != std::string::npos;
}

// Strict comparison: kinds must agree, NaN equals NaN.
bool SameValue(const Value& a, const Value& b) {
  using K = Value::Kind;
  // CEL equality treats int 1 and double 1.0 as equal, so without this check a result of the wrong
  // numeric kind would pass. The recursion applies the same rule to list elements and map values.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kDouble:
      // NaN compares unequal to itself, so a case that expects NaN could not pass with the plain
      // comparison below.
      if (std::isnan(a.AsDouble())) return std::isnan(b.AsDouble());
      return a.AsDouble() == b.AsDouble();
    case K::kList:
      if (a.ListSize() != b.ListSize()) return false;
      for (size_t i = 0; i < a.ListSize(); ++i) {
        if (!SameValue(a.ListAt(i), b.ListAt(i))) return false;
      }
      return true;
    case K::kMap: {
      // With equal sizes and unique keys, finding each key of a in b is enough; no second pass
      // from b to a is needed.
      if (a.MapSize() != b.MapSize()) return false;
      // Starts as true so that two empty maps, for which the callback has nothing to visit,
      // compare equal.
      bool same = true;
      a.MapForEach([&](const Value& k, const Value& v) {
        Value other;
        // The flag is overwritten for each entry, so returning false has to end the iteration;
        // otherwise a later matching entry would hide the mismatch. Keys are matched by the map's
        // own lookup, only the values by SameValue.
        same = b.MapFind(k, &other) && SameValue(v, other);
        return same;
      });
      return same;
    }
    default:
      return platform::cel::EqualValues(a, b);
  }
}

// Renders a value for failure messages. A value without a JSON form falls back to its type name in
// angle brackets, so a message can still be built.
std::string Show(const Value& v) {
  if (v.IsError()) return "error: " + std::string(v.AsString());
  auto j = platform::cel::ValueToProtoJson(v);
  return j.ok() ? j->dump() : "<" + std::string(v.TypeName()) + ">";
}

// The suite as JSON, or what is missing to produce it.
platform::core::Result<std::filesystem::path> ExportSuite() {
  // The result is the path of the file the node script writes, which the test then parses. Unset
  // variables fall back to the working directory for sources and /tmp for output.
  const char* src = std::getenv("QV_SOURCE_DIR");
  const char* bin = std::getenv("QV_BINARY_DIR");
  const std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "test/cel";
  const std::filesystem::path out =
      std::filesystem::path(bin ? bin : "/tmp") / "cel-conformance.json";
  const char* path = std::getenv("PATH");
  // Node and the packages are looked for before the script runs, so the error names the missing
  // piece instead of showing a script failure.
  if (auto node = platform::process::LookPath("node", path ? path : ""); !node.ok()) {
    return platform::core::Error::Wrap(node.error(), "node is not installed");
  }
  for (const char* package : {"@bufbuild/cel-spec", "@bufbuild/protobuf"}) {
    // The package name contains a slash, so this checks a two-level directory: node_modules, then
    // the @bufbuild scope, then the package.
    if (!std::filesystem::is_directory(dir / "node_modules" / package)) {
      return platform::core::Error::Format("the npm package {} is not installed in {}", package,
                                           (dir / "node_modules").string());
    }
  }
  platform::process::Command cmd;
  cmd.argv = {"node", (dir / "export-conformance.mjs").string(), out.string()};
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  if (!run.ok()) return run.error();
  if (!run->Succeeded()) {
    return platform::core::Error::Format("export-conformance.mjs failed (exit {}): {}",
                                         run->exit_code, run->err);
  }
  return out;
}

// Run raises exactly one counter per case, so the four add up to the cases seen in a section.
// Known failures are counted apart from failed ones because they do not fail the test.
struct Tally {
  int passed = 0, failed = 0, skipped = 0, known = 0;
};

// Walk must run before Report: it fills the tallies and lists that Report prints and that the test
// then reads directly from the public fields.
class Runner {
 public:
  void Walk(const Json& suite, const std::string& path) {
    const Json suites = suite.value("suites", Json::array());
    for (const Json& s : suites) {
      std::string name = s.value("name", "");
      // The root is walked with an empty path, so top-level names get no leading slash: "macros"
      // under the root stays "macros", and its child "exists" becomes "macros/exists". The keys of
      // SkippedSections depend on this form.
      std::string p = path.empty() ? name : path + "/" + name;
      if (SkippedSections().count(p) > 0) {
        // The section is left before recursing, so its cases appear in no tally; Report lists it
        // with its reason instead.
        skipped_sections_.push_back(p);
        continue;
      }
      Walk(s, p);
    }
    const Json tests = suite.value("tests", Json::array());
    for (const Json& t : tests) {
      // The case itself sits under "original", with the reference type beside it. A missing type
      // becomes an empty string, which turns off the last comparison in CheckType.
      Run(path, t.value("original", Json::object()), t.value("type", ""));
    }
  }

  void Run(const std::string& section, const Json& t, const std::string& want_type) {
    // Indexing creates the row, so a section whose cases are all skipped still shows up in the
    // report.
    Tally& tally = tallies_[section];
    std::string id = section + "/" + t.value("name", "");
    // Cases that only test the checker with declarations of custom
    // functions and types have nothing to evaluate.
    if (NeedsProtobuf(t) || t.value("checkOnly", false)) {
      ++tally.skipped;
      return;
    }
    // An empty string means success in both steps. The type check runs only after evaluation
    // passed, so a case reports a single reason.
    std::string failure = Evaluate(t);
    if (failure.empty()) failure = CheckType(t, want_type);
    if (failure.empty()) {
      ++tally.passed;
      if (KnownFailures().count(id) > 0) unexpected_passes_.push_back(id);
      return;
    }
    if (KnownFailures().count(id) > 0) {
      ++tally.known;
      return;
    }
    ++tally.failed;
    failures_.push_back(id + ": " + t.value("expr", "") + " -> " + failure);
  }

  // Empty when the case passes, else what went wrong.
  std::string Evaluate(const Json& t) {
    platform::cel::MapActivation vars;
    // The copy needs a name: items() refers to the object it is called on, and a temporary there
    // would be gone before the loop ends.
    const Json bindings = t.value("bindings", Json::object());
    for (const auto& [name, b] : bindings.items()) {
      auto v = platform::cel::ValueFromProtoJson(b.value("value", Json::object()));
      if (!v.ok()) return "binding " + name + ": " + v.error().text();
      vars.Set(name, *v);
    }
    // Checking is not switched on here, unlike in CheckType, so evaluation is tested without
    // declaring the variables.
    platform::cel::EnvOptions opts;
    auto program = platform::cel::Program::Compile(t.value("expr", ""), opts);
    bool want_error = t.contains("evalError") || t.contains("anyEvalErrors");
    if (!program.ok()) {
      // A compile error satisfies a case that expects an evaluation error. Only the presence of an
      // error is compared, not its message.
      return want_error ? "" : "compile: " + program.error().text();
    }
    auto ctx = platform::core::Context::Background();
    auto got = (*program)->Evaluate(ctx, vars);
    if (want_error) return got.ok() ? "want an error, got " + Show(*got) : "";
    if (!got.ok()) return "eval: " + got.error().text();
    // A case without an expected value must yield true, so a bare expression such as 1 < 2 is
    // itself the assertion.
    Value want = Value::Bool(true);
    // A typed result takes precedence over "value". contains() has to come first, because indexing
    // a const Json with an absent key is undefined.
    const Json expected = t.contains("typedResult") ? t["typedResult"].value("result", Json())
                                                    : t.value("value", Json());
    if (!expected.is_null()) {
      auto w = platform::cel::ValueFromProtoJson(expected);
      if (!w.ok()) return "expected value: " + w.error().text();
      want = *w;
    }
    if (!SameValue(*got, want)) return "got " + Show(*got) + ", want " + Show(want);
    return "";
  }

  // Type-checks cases that are meant to be checked and evaluate without
  // error: the checker must accept them and, where the reference checker
  // names a concrete type, infer the same one.
  std::string CheckType(const Json& t, const std::string& want_type) {
    if (t.value("disableCheck", false) || t.contains("evalError") || t.contains("anyEvalErrors")) {
      return "";
    }
    platform::cel::EnvOptions opts;
    opts.check = true;
    const Json env = t.value("typeEnv", Json::array());
    for (const Json& decl : env) {
      // Only identifier declarations become variables; other kinds of declaration are passed over.
      if (!decl.contains("ident")) continue;
      auto type = TypeFromProto(decl["ident"].value("type", Json::object()));
      if (!type) return "";  // a declaration we do not model
      opts.variables[decl.value("name", "")] = *type;
    }
    auto program = platform::cel::Program::Compile(t.value("expr", ""), opts);
    if (!program.ok()) return "check: " + program.error().text();
    // Counted after the checker accepted the expression, so the number in the report leaves out
    // cases that returned early or were refused.
    ++checked_;
    std::string got = (*program)->output_type().ToString();
    if (t.contains("typedResult") && t["typedResult"].contains("deducedType")) {
      auto want = TypeFromProto(t["typedResult"]["deducedType"]);
      // Types are compared by their printed form. A reference type that TypeFromProto cannot
      // express gives no value and is not compared.
      if (want && want->ToString() != got) {
        return "checked type " + got + ", want " + want->ToString();
      }
    }
    // Differences here are only listed, they do not fail the case. Type variables, wrappers and an
    // inferred dyn are ignored: with reference "int", an inferred "dyn" is accepted silently while
    // "uint" is listed.
    if (!want_type.empty() && want_type.find("_var") == std::string::npos &&
        want_type.find("wrapper") == std::string::npos && got != "dyn" && got != want_type) {
      type_mismatches_.push_back(t.value("expr", "") + ": checked type " + got + ", reference " +
                                 want_type);
    }
    return "";
  }

  // No value means the type is not modelled, and callers then drop the comparison or the case
  // rather than fail it. The recursion passes this up, so a list of an unmodelled type is
  // unmodelled too.
  static std::optional<platform::cel::Type> TypeFromProto(const Json& j) {
    using platform::cel::Type;
    using TK = Type::Kind;
    // An absent element, key or value type arrives here as an empty object, so a list type without
    // elemType becomes a list of dyn.
    if (j.empty() || j.contains("dyn")) return Type::Dyn();
    if (j.contains("null")) return Type::Of(TK::kNull);
    if (j.contains("primitive")) {
      static const std::map<std::string, TK> kinds = {
          {"BOOL", TK::kBool},     {"INT64", TK::kInt},     {"UINT64", TK::kUint},
          {"DOUBLE", TK::kDouble}, {"STRING", TK::kString}, {"BYTES", TK::kBytes}};
      auto it = kinds.find(j["primitive"].get<std::string>());
      if (it == kinds.end()) return std::nullopt;
      return Type::Of(it->second);
    }
    if (j.contains("listType")) {
      auto elem = TypeFromProto(j["listType"].value("elemType", Json::object()));
      if (!elem) return std::nullopt;
      return Type::List(*elem);
    }
    if (j.contains("mapType")) {
      auto k = TypeFromProto(j["mapType"].value("keyType", Json::object()));
      auto v = TypeFromProto(j["mapType"].value("valueType", Json::object()));
      if (!k || !v) return std::nullopt;
      return Type::Map(*k, *v);
    }
    if (j.value("messageType", "") == "google.protobuf.Duration") return Type::Of(TK::kDuration);
    if (j.value("messageType", "") == "google.protobuf.Timestamp") return Type::Of(TK::kTimestamp);
    return std::nullopt;
  }

  int checked_ = 0;
  std::vector<std::string> type_mismatches_;

  void Report() {
    int passed = 0, failed = 0, skipped = 0, known = 0;
    // The columns put known before skip, unlike the field order of Tally, so the arguments of the
    // rows and of the total must follow this header.
    std::printf("%-45s %6s %6s %6s %6s\n", "section", "pass", "fail", "known", "skip");
    for (const auto& [name, t] : tallies_) {
      std::printf("%-45s %6d %6d %6d %6d\n", name.c_str(), t.passed, t.failed, t.known, t.skipped);
      passed += t.passed;
      failed += t.failed;
      skipped += t.skipped;
      known += t.known;
    }
    std::printf("%-45s %6d %6d %6d %6d\n", "total", passed, failed, known, skipped);
    std::printf("type-checked %d cases; %zu inferred types differ from the reference checker\n",
                checked_, type_mismatches_.size());
    for (const auto& m : type_mismatches_) std::printf("  type: %s\n", m.c_str());
    for (const auto& s : skipped_sections_) {
      // at() finds each entry, since Walk records a path only after finding it in the same map.
      std::printf("skipped section %s: %s\n", s.c_str(), SkippedSections().at(s).c_str());
    }
  }

  std::map<std::string, Tally> tallies_;
  // One line per case that counts as failed, made of id, expression and reason; each becomes a
  // test failure.
  std::vector<std::string> failures_;
  std::vector<std::string> unexpected_passes_;
  std::vector<std::string> skipped_sections_;
};

TEST(CelConformance, InScopeCasesPass) {
  auto data = ExportSuite();
  // A missing tool fails the test instead of skipping it, and the assertion stops here because
  // there is no file to parse.
  ASSERT_TRUE(data.ok()) << "cannot export the conformance data: " << data.error().text()
                         << " (scripts/install-deps.sh installs node and the npm packages)";
  std::ifstream in(*data);
  Json suite = Json::parse(in);
  Runner runner;
  runner.Walk(suite, "");
  runner.Report();
  for (const auto& f : runner.failures_) ADD_FAILURE() << f;
  for (const auto& p : runner.unexpected_passes_) {
    ADD_FAILURE() << p << " passes now: remove it from the known failures";
  }
  // An empty or cut-off export would produce no failures and look like success, so a minimum of
  // passes is required: 1000 is still too few, 1001 is enough.
  int total = 0;
  for (const auto& [name, t] : runner.tallies_) total += t.passed;
  EXPECT_GT(total, 1000) << "the suite looks truncated";
}

}  // namespace
