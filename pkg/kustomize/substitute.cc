/*
 * Replaces variables in the YAML of a built resource with values from the Kustomization object's
 * postBuild section. SubstituteVariables gathers the values, first from the Secrets and ConfigMaps
 * that LoadVariables reads and then from the inline map, so inline values win. VarSubstitution
 * evaluates the resource's text with them and parses the result again. An empty optional means
 * that the resource opted out, which differs from an unchanged resource returned for lack of
 * variables.
 */
#include "pkg/kustomize/substitute.h"

#include "pkg/envsubst/envsubst.h"
#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace pkg::kustomize {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

namespace {

// Accepts an ASCII letter or underscore followed by letters, digits or underscores, so "_a1"
// passes and "1a" fails. Explicit ranges keep the result independent of the locale.
bool ValidVarName(std::string_view n) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (n.empty() || !alpha(n[0])) return false;
  for (char c : n) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Values are pasted into YAML text before it is parsed, where a line feed could end a scalar
// early. "a\nb" becomes "ab".
std::string WithoutLineFeeds(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

// The value of a label or annotation of the resource.
std::string MetaValue(const Json& obj, const char* field, std::string_view key) {
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  const Json& m = obj["metadata"];
  if (!m.contains(field) || !m[field].is_object()) return "";
  auto it = m[field].find(std::string(key));
  if (it == m[field].end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Returns a pointer into obj, or nullptr when a step is missing or is not an object. An explicit
// null at the end of the path is returned as a value, so callers test for it separately.
const Json* At(const Json& obj, std::initializer_list<const char*> path) {
  const Json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(p);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

SubstituteOption SubstituteWithStrict(bool strict) {
  return [strict](SubstituteOptions& o) { o.strict = strict; };
}

Result<std::vector<SubstituteReference>> GetSubstituteFrom(const Json& ks) {
  std::vector<SubstituteReference> out;
  const Json* list = At(ks, {"spec", "postBuild", "substituteFrom"});
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return Error::Format(
        ".spec.postBuild.substituteFrom accessor error: {} is of the type {}, expected []interface "
        "{{}}",
        list->dump(), list->is_object() ? "map[string]interface {}" : "string");
  }
  // Errors are collected over the whole list, so the user sees all bad entries in one message.
  // Entries pushed after an error do no harm, as the list is then not returned.
  std::vector<Error> errs;
  for (const auto& e : *list) {
    SubstituteReference ref;
    if (!e.is_object()) {
      errs.push_back(
          Error::Format("unable to convert substituteFrom entry {}", platform::json::Dump(e)));
    } else {
      if (e.contains("kind") && e["kind"].is_string()) ref.kind = e["kind"];
      if (e.contains("name") && e["name"].is_string()) ref.name = e["name"];
      if (e.contains("optional")) {
        if (e["optional"].is_boolean()) {
          ref.optional = e["optional"];
        } else {
          errs.push_back(
              Error::New("json: cannot unmarshal into Go struct field SubstituteReference.optional "
                         "of type bool"));
        }
      }
    }
    out.push_back(std::move(ref));
  }
  if (Error e = Error::Join(errs)) return e;
  return out;
}

Result<Variables> LoadVariables(const Context& ctx, ObjectReader& client, const Json& ks) {
  Variables vars;
  auto refs = GetSubstituteFrom(ks);
  if (!refs.ok()) return Error::Wrap(refs.error(), "unable to get subsituteFrom");
  const Json* ns_v = At(ks, {"metadata", "namespace"});
  const std::string ns = ns_v && ns_v->is_string() ? ns_v->get<std::string>() : "";
  // References are read in list order and a later one overwrites equal keys of an earlier one.
  for (const auto& ref : *refs) {
    if (ref.kind != "Secret" && ref.kind != "ConfigMap") continue;
    auto obj = client.Get(ctx, ref.kind, ns, ref.name);
    if (!obj.ok()) {
      // optional excuses only an object that does not exist; other read errors still fail the
      // call.
      if (ref.optional && obj.error().Is(platform::core::ErrorKind::kNotFound)) continue;
      return Error::Wrapf(obj.error(), "substitute from '{}/{}' error", ref.kind, ref.name);
    }
    const Json* data = At(*obj, {"data"});
    if (data == nullptr || !data->is_object()) continue;
    for (const auto& [k, v] : data->items()) {
      if (!v.is_string()) continue;
      if (ref.kind == "Secret") {
        // Secret data is base64 while ConfigMap data is plain text. "djEK" decodes to "v1" with a
        // line feed, which is then removed, leaving "v1".
        auto decoded = platform::core::Base64DecodeStd(v.get<std::string>(), "");
        if (!decoded.ok()) {
          return Error::Wrapf(decoded.error(), "substitute from 'Secret/{}' error", ref.name);
        }
        vars[k] = WithoutLineFeeds(std::move(*decoded));
      } else {
        vars[k] = WithoutLineFeeds(v.get<std::string>());
      }
    }
  }
  return vars;
}

Result<Json> VarSubstitution(const Context& ctx, std::string_view text, const Variables& vars,
                             bool strict) {
  // All names are checked before evaluation, so an invalid name fails the call even if the text
  // does not use it.
  for (const auto& [name, value] : vars) {
    if (!ValidVarName(name)) {
      return Error::Format("'{}' var name is invalid, must match '{}'", name, kVarNamePattern);
    }
  }
  auto lookup = [&](std::string_view name) -> std::pair<std::string, bool> {
    auto it = vars.find(std::string(name));
    if (it != vars.end()) return {it->second, true};
    // Outside strict mode an unknown name is reported as present with an empty value; in strict
    // mode it is reported as missing.
    return {"", !strict};
  };
  envsubst::EvalResult r = envsubst::Eval(ctx, text, lookup);
  if (r.err) return Error::Wrap(r.err, "variable substitution failed");
  // Types are settled here, after the replacement: with N set to "3", a plain ${N} becomes the
  // number 3, while a quoted "${N}" stays a string.
  auto doc = platform::yaml::Parse(r.text);
  if (!doc.ok()) return Error::Wrap(doc.error(), "YAMLToJSON");
  return std::move(*doc);
}

Result<std::optional<BuiltResource>> SubstituteVariables(
    const Context& ctx, ObjectReader& client, const Json& ks, const BuiltResource& resource,
    const std::vector<SubstituteOption>& options) {
  SubstituteOptions opts;
  // Options run in the order given, so a later one overrides an earlier one.
  for (const auto& o : options) o(opts);

  // The engine's own text: its choice of plain or quoted scalars decides
  // what type a substituted value gets.
  const std::string text =
      resource.raw.empty() ? platform::yaml::Emit(resource.object) : resource.raw;

  // Checked before any variables are loaded, so a resource that opts out by label or annotation
  // causes no reads through the client.
  if (MetaValue(resource.object, "labels", kSubstituteKey) == kSubstituteDisabled ||
      MetaValue(resource.object, "annotations", kSubstituteKey) == kSubstituteDisabled) {
    return std::optional<BuiltResource>();
  }

  Variables vars;
  // A dry run does not read Secrets or ConfigMaps and works with the inline values alone.
  if (!opts.dry_run) {
    auto loaded = LoadVariables(ctx, client, ks);
    if (!loaded.ok()) return loaded.error();
    vars = std::move(*loaded);
  }
  if (const Json* inline_vars = At(ks, {"spec", "postBuild", "substitute"})) {
    if (!inline_vars->is_null()) {
      if (!inline_vars->is_object()) {
        return Error::Format(
            ".spec.postBuild.substitute accessor error: {} is of the type {}, expected "
            "map[string]interface {{}}",
            inline_vars->dump(), inline_vars->is_array() ? "[]interface {}" : "string");
      }
      for (const auto& [k, v] : inline_vars->items()) {
        if (!v.is_string()) {
          return Error::Format(
              ".spec.postBuild.substitute accessor error: contains non-string value in the map "
              "under key \"{}\": {} is of the type {}, expected string",
              k, platform::json::Dump(v),
              v.is_boolean() ? "bool" : (v.is_number() ? "float64" : "object"));
        }
        // Overwrites a value of the same name loaded from a Secret or ConfigMap, so this step has
        // to follow the loading.
        vars[k] = WithoutLineFeeds(v.get<std::string>());
      }
    }
  }
  // With no variables at all the text is not evaluated, so expressions in it stay as written, in
  // strict mode too.
  if (vars.empty()) return std::optional<BuiltResource>(resource);

  auto substituted = VarSubstitution(ctx, text, vars, opts.strict);
  if (!substituted.ok()) return Error::Wrap(substituted.error(), "envsubst error");
  if (!substituted->is_object()) {
    return Error::Wrap(Error::New("json: cannot unmarshal into unstructured object"),
                       "UnmarshalJSON");
  }
  BuiltResource out;
  out.object = std::move(*substituted);
  // Emitted from the new object so that raw and object describe the same content; the old raw text
  // still holds the expressions.
  out.raw = platform::yaml::Emit(out.object);
  return std::optional<BuiltResource>(std::move(out));
}

}  // namespace pkg::kustomize
