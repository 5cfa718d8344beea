/*
 * Translates the kustomize records to and from JSON by hand, one key after another. Encoders set
 * the mandatory keys directly and pass optional strings through PutString. Decoders fill a local
 * record and return the first error, so a partly read record does not reach the caller. Nested
 * records use their own codecs, except the health check expressions, which share the object of
 * their parent.
 */
#include "pkg/apis/kustomize/kustomize.h"

namespace pkg::apis::kustomize {

using namespace platform::kube::types;  // NOLINT: codec helpers

Json Selector::ToJson() const {
  Json j = Json::object();
  PutString(j, "group", group);
  PutString(j, "version", version);
  PutString(j, "kind", kind);
  PutString(j, "namespace", namespace_);
  PutString(j, "name", name);
  PutString(j, "annotationSelector", annotation_selector);
  PutString(j, "labelSelector", label_selector);
  return j;
}

Result<Selector> Selector::FromJson(const Json& j) {
  Selector s;
  if (auto e = GetString(j, "group", &s.group)) return e;
  if (auto e = GetString(j, "version", &s.version)) return e;
  if (auto e = GetString(j, "kind", &s.kind)) return e;
  if (auto e = GetString(j, "namespace", &s.namespace_)) return e;
  if (auto e = GetString(j, "name", &s.name)) return e;
  if (auto e = GetString(j, "annotationSelector", &s.annotation_selector)) return e;
  if (auto e = GetString(j, "labelSelector", &s.label_selector)) return e;
  return s;
}

Json Patch::ToJson() const {
  // The JSON library turns a brace list of string-keyed pairs into an object, so this is {"patch":
  // ...} and not an array.
  Json j{{"patch", patch}};
  if (target) j["target"] = target->ToJson();
  return j;
}

Result<Patch> Patch::FromJson(const Json& j) {
  Patch p;
  if (auto e = GetString(j, "patch", &p.patch)) return e;
  if (auto e = GetRecord(j, "target", &p.target)) return e;
  return p;
}

Json JSON6902::ToJson() const {
  Json j{{"op", op}, {"path", path}};
  PutString(j, "from", from);
  // Null stands for absent, so a "remove" operation is written without a value. An explicit null
  // in the input is therefore lost when the record is written again.
  if (!value.is_null()) j["value"] = value;
  return j;
}

Result<JSON6902> JSON6902::FromJson(const Json& j) {
  JSON6902 p;
  if (auto e = GetString(j, "op", &p.op)) return e;
  if (auto e = GetString(j, "path", &p.path)) return e;
  if (auto e = GetString(j, "from", &p.from)) return e;
  // The value is copied as raw JSON without a type check, since an operation may carry a string, a
  // number or a whole object.
  if (auto it = j.find("value"); it != j.end()) p.value = *it;
  return p;
}

Json JSON6902Patch::ToJson() const {
  // Both keys are written unconditionally; an empty target is still present in the output.
  return Json{{"patch", ListToJson(patch)}, {"target", target.ToJson()}};
}

Result<JSON6902Patch> JSON6902Patch::FromJson(const Json& j) {
  JSON6902Patch p;
  if (auto e = GetList(j, "patch", &p.patch)) return e;
  // The target is read into an optional first, since the member itself is a plain Selector. If the
  // optional stays empty, the default Selector is kept.
  std::optional<Selector> target;
  if (auto e = GetRecord(j, "target", &target)) return e;
  if (target) p.target = std::move(*target);
  return p;
}

Json Image::ToJson() const {
  Json j{{"name", name}};
  PutString(j, "newName", new_name);
  PutString(j, "newTag", new_tag);
  PutString(j, "digest", digest);
  return j;
}

Result<Image> Image::FromJson(const Json& j) {
  Image i;
  if (auto e = GetString(j, "name", &i.name)) return e;
  if (auto e = GetString(j, "newName", &i.new_name)) return e;
  if (auto e = GetString(j, "newTag", &i.new_tag)) return e;
  if (auto e = GetString(j, "digest", &i.digest)) return e;
  return i;
}

// Adds its keys to the caller's object instead of returning a new one, which puts them on the same
// level as "apiVersion" and "kind".
void HealthCheckExpressions::ToJson(Json& j) const {
  j["current"] = current;
  PutString(j, "inProgress", in_progress);
  PutString(j, "failed", failed);
}

// Reads from the parent's object. On an error, fields read earlier stay set, which does no harm in
// CustomHealthCheck::FromJson because it drops the whole record.
platform::core::Error HealthCheckExpressions::FromJson(const Json& j) {
  if (auto e = GetString(j, "current", &current)) return e;
  if (auto e = GetString(j, "inProgress", &in_progress)) return e;
  // The last error is returned as it is; an empty one means success.
  return GetString(j, "failed", &failed);
}

Json CustomHealthCheck::ToJson() const {
  Json j{{"apiVersion", api_version}, {"kind", kind}};
  expressions.ToJson(j);
  return j;
}

Result<CustomHealthCheck> CustomHealthCheck::FromJson(const Json& j) {
  CustomHealthCheck c;
  if (auto e = GetString(j, "apiVersion", &c.api_version)) return e;
  if (auto e = GetString(j, "kind", &c.kind)) return e;
  if (auto e = c.expressions.FromJson(j)) return e;
  return c;
}

}  // namespace pkg::apis::kustomize
