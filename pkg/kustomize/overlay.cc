// The overlay fields of a Kustomization object merged into a kustomization
// record: target namespace, name prefix and suffix, patches, components,
// strategic-merge and JSON 6902 patches, images.
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "pkg/kustomize/generator.h"
#include "pkg/kustomize/kustomization.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace pkg::kustomize {

using platform::core::Result;

namespace {

// Names a JSON value's type as Go's unstructured helpers would, for use in the accessor errors
// below. Integers are tested before the final fallback, so 3 is "int64" and 3.5 is "float64".
const char* GoTypeName(const Json& v) {
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int64";
  return "float64";
}

// Joins the fields with a leading dot each: {"spec", "patches"} gives ".spec.patches", and an
// empty list gives an empty string.
std::string JsonPath(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += "." + f;
  return out;
}

// The value at fields, or null with found=false. A non-object on the way is
// an accessor error.
Result<const Json*> Nested(const Json& obj, const std::vector<std::string>& fields) {
  // The result points into obj and is valid only as long as obj is; the typed getters below copy
  // the value out. With spec set to the string "x" and fields {"spec", "namePrefix"}, the second
  // round finds a non-object and reports ".spec" as the offending path.
  const Json* cur = &obj;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!cur->is_object()) {
      return Error::Format(
          "{} accessor error: {} is of the type {}, expected map[string]interface{{}}",
          JsonPath({fields.begin(), fields.begin() + static_cast<long>(i)}), cur->dump(),
          GoTypeName(*cur));
    }
    auto it = cur->find(fields[i]);
    // A missing key ends the walk without an error. A key that is present with an explicit null is
    // different: it yields a pointer to that null, which the typed getters reject as a wrong type.
    if (it == cur->end()) return static_cast<const Json*>(nullptr);
    cur = &*it;
  }
  return cur;
}

struct Found {
  Json value;
  bool found = false;
};

Result<Found> GetNestedString(const Json& obj, const std::vector<std::string>& f) {
  auto v = Nested(obj, f);
  if (!v.ok()) return v.error();
  if (*v == nullptr) return Found{};
  if (!(*v)->is_string()) {
    return Error::Format("{} accessor error: {} is of the type {}, expected string", JsonPath(f),
                         (*v)->dump(), GoTypeName(**v));
  }
  return Found{**v, true};
}

Result<Found> GetNestedSlice(const Json& obj, const std::vector<std::string>& f) {
  auto v = Nested(obj, f);
  if (!v.ok()) return v.error();
  if (*v == nullptr) return Found{};
  if (!(*v)->is_array()) {
    return Error::Format("{} accessor error: {} is of the type {}, expected []interface {{}}",
                         JsonPath(f), (*v)->dump(), GoTypeName(**v));
  }
  return Found{**v, true};
}

// Builds on GetNestedSlice and stops at the first element that is not a string, so callers may
// take each element as a string without checking.
Result<Found> GetNestedStringSlice(const Json& obj, const std::vector<std::string>& f) {
  auto s = GetNestedSlice(obj, f);
  if (!s.ok() || !s->found) return s;
  for (const auto& e : s->value) {
    if (!e.is_string()) {
      return Error::Format(
          "{} accessor error: contains non-string key in the slice: {} is of the type {}, expected "
          "string",
          JsonPath(f), platform::json::Dump(e), GoTypeName(e));
    }
  }
  return s;
}

// Gives true only for a boolean true at the path. A missing field, a wrong type or a broken path
// all count as false and raise no error.
bool GetNestedBool(const Json& obj, const std::vector<std::string>& f) {
  auto v = Nested(obj, f);
  return v.ok() && *v != nullptr && (*v)->is_boolean() && (*v)->get<bool>();
}

// Reads the list at spec.<key> into records; every element is converted
// and appended, failures joined one per line.
Result<std::vector<Json>> ReadList(const Json& obj, const std::string& key, std::string_view record,
                                   std::string_view what, Error* accumulated) {
  // A field of the wrong type is returned as the error of the Result, while bad elements go to
  // accumulated, so callers have to check both.
  auto s = GetNestedSlice(obj, {"spec", key});
  if (!s.ok()) return s.error();
  std::vector<Json> out;
  std::vector<Error> errs;
  // This return leaves accumulated untouched. That works because MergeOverlay shares one Error
  // between its lists and returns as soon as it is set, so it is still empty at the next call.
  if (!s->found) return out;
  size_t k = 0;
  for (const auto& e : s->value) {
    Json rec = Json::object();
    if (!e.is_object()) {
      errs.push_back(Error::Format("unable to convert {} {} to map[string]interface{{}}", what, k));
    } else if (record.empty()) {
      rec = e;
    } else {
      auto c = ConvertRecord(e, record);
      if (!c.ok()) {
        errs.push_back(c.error());
      } else {
        rec = std::move(*c);
      }
    }
    // A failed element is appended as an empty object, which keeps positions equal to those in the
    // source list. Callers drop the list when accumulated is set.
    out.push_back(std::move(rec));
    ++k;
  }
  *accumulated = Error::Join(errs);
  return out;
}

// Keeps only the known selector keys that hold a non-empty string, so
// {"kind":"Deployment","name":""} becomes {"kind":"Deployment"}. With nothing to keep the result
// is an empty object, not null.
Json AdaptSelector(const Json& sel) {
  Json out = Json::object();
  for (const char* k :
       {"group", "version", "kind", "name", "namespace", "annotationSelector", "labelSelector"}) {
    if (sel.contains(k) && sel[k].is_string() && !sel[k].get<std::string>().empty()) {
      out[k] = sel[k];
    }
  }
  return out;
}

// Returns the index of the first image with this name, or -1 if there is none.
int CheckKustomizeImageExists(const Json& images, const std::string& name) {
  for (size_t i = 0; i < images.size(); ++i) {
    if (platform::json::StringField(images[i], "name") == name) return static_cast<int>(i);
  }
  return -1;
}

// Creates the list on first use. A value under key that is not an array is replaced by an empty
// array before the entry is added.
void Append(Json& record, const char* key, Json entry) {
  if (!record.contains(key) || !record[key].is_array()) record[key] = Json::array();
  record[key].push_back(std::move(entry));
}

}  // namespace

bool IsLocalRelativePath(std::string_view path) {
  static const char* const kRemote[] = {"git::",   "gh:",  "ssh://",      "https://",
                                        "http://", "git@", "github.com:", "github.com/"};
  const std::string lower = platform::core::ToLower(path);
  for (const char* p : kRemote) {
    const std::string_view pre = p;
    if (lower.size() > pre.size() && lower.compare(0, pre.size(), pre) == 0) return false;
  }
  if (!path.empty() && path[0] == '/') return false;
  std::string_view rest = lower;
  if (rest.rfind("file://", 0) == 0) rest.remove_prefix(7);
  return rest.empty() || rest[0] != '/';
}

// Applies the spec's overlay fields to record section by section and stops at the first error,
// with the earlier sections already written, so record must not be used after a failure. For a
// list that cannot be read, wrap names its field; for errors in the scalars and for a refused
// component path it stays empty. Only a refused component path sets no_cleanup.
Error Generator::MergeOverlay(Json& record, const std::string& dir_path, std::string& wrap,
                              bool& no_cleanup) const {
  const Json& obj = object_;
  wrap.clear();
  no_cleanup = false;
  // 1. Namespace, prefix and suffix replace the file's values when present.
  const std::pair<const char*, const char*> scalars[] = {
      {"targetNamespace", "namespace"}, {"namePrefix", "namePrefix"}, {"nameSuffix", "nameSuffix"}};
  for (const auto& [from, to] : scalars) {
    auto v = GetNestedString(obj, {"spec", from});
    if (!v.ok()) return v.error();
    // Presence decides, not content: an empty namePrefix in the spec replaces a prefix "p-" from
    // the file with an empty one.
    if (v->found) record[to] = v->value;
  }

  // 2. Patches.
  Error acc;
  auto patches = ReadList(obj, "patches", "Patch", "patch", &acc);
  if (!patches.ok() || acc) {
    wrap = "patches";
    return patches.ok() ? acc : patches.error();
  }
  for (const auto& p : *patches) {
    Json entry = Json::object();
    // Only patch and target are carried over; other keys of the converted record are not written
    // to the file.
    if (p.contains("patch")) entry["patch"] = p["patch"];
    if (p.contains("target")) entry["target"] = AdaptSelector(p["target"]);
    Append(record, "patches", std::move(entry));
  }

  // 3. Components.
  auto comps = GetNestedStringSlice(obj, {"spec", "components"});
  if (!comps.ok()) {
    wrap = "components";
    return comps.error();
  }
  const bool ignore_missing = GetNestedBool(obj, {"spec", "ignoreMissingComponents"});
  if (comps->found) {
    for (const auto& c : comps->value) {
      const std::string comp = c.get<std::string>();
      if (!IsLocalRelativePath(comp)) {
        no_cleanup = true;
        return Error::Format("component path '{}' must be local and relative", comp);
      }
      struct stat st;
      const std::string at = dir_path + "/" + comp;
      // Only a path that does not exist is skipped, and only with ignoreMissingComponents set. In
      // other cases the entry is added even if stat failed, which leaves the error to the build.
      if (::stat(at.c_str(), &st) != 0 && errno == ENOENT && ignore_missing) continue;
      Append(record, "components", comp);
    }
  }

  // 4. Strategic-merge patches, each as its JSON text.
  auto smp = ReadList(obj, "patchesStrategicMerge", "", "patch", &acc);
  if (!smp.ok() || acc) {
    wrap = "patchesStrategicMerge";
    return smp.ok() ? acc : smp.error();
  }
  // The list holds strings, so each patch object is written as one inline JSON document.
  for (const auto& p : *smp) Append(record, "patchesStrategicMerge", p.dump());

  // 5. JSON 6902 patches, operations encoded as a JSON array.
  auto j6902 = ReadList(obj, "patchesJson6902", "JSON6902Patch", "patch", &acc);
  if (!j6902.ok() || acc) {
    wrap = "patchesJson6902";
    return j6902.ok() ? acc : j6902.error();
  }
  for (const auto& p : *j6902) {
    // An ordered object writes its keys in the order they were set, giving stable text such as
    // [{"op":"replace","path":"/spec/replicas","value":3}].
    nlohmann::ordered_json ops = nlohmann::ordered_json::array();
    if (p.contains("patch") && p["patch"].is_array()) {
      for (const auto& op : p["patch"]) {
        if (!op.is_object()) continue;
        nlohmann::ordered_json o;
        o["op"] = platform::json::StringField(op, "op");
        o["path"] = platform::json::StringField(op, "path");
        if (op.contains("from")) o["from"] = op["from"];
        // Tests for the key and not for the value, because null is a legal value in a JSON patch
        // and has to survive.
        if (op.contains("value")) o["value"] = op["value"];
        ops.push_back(std::move(o));
      }
    }
    Json entry = Json::object();
    entry["patch"] = ops.dump();
    auto target = p.is_object() ? p.find("target") : p.end();
    // A patch without a target still gets an empty target object.
    entry["target"] = AdaptSelector(target != p.end() ? *target : Json::object());
    Append(record, "patchesJson6902", std::move(entry));
  }

  // 6. Images: a matching name is replaced whole, others appended.
  auto images = ReadList(obj, "images", "Image", "image", &acc);
  if (!images.ok() || acc) {
    wrap = "images";
    return images.ok() ? acc : images.error();
  }
  for (const auto& img : *images) {
    Json entry = Json::object();
    for (const char* k : {"name", "newName", "newTag", "digest"}) {
      if (img.contains(k)) entry[k] = img[k];
    }
    if (!record.contains("images") || !record["images"].is_array())
      record["images"] = Json::array();
    // The search covers the record as it grows, so of two spec images with the same name the later
    // one wins. Replacing is not merging: a file entry with newTag "v1" loses that tag when the
    // spec's entry of the same name sets only a digest.
    int at = CheckKustomizeImageExists(record["images"], platform::json::StringField(img, "name"));
    if (at >= 0) {
      record["images"][static_cast<size_t>(at)] = std::move(entry);
    } else {
      record["images"].push_back(std::move(entry));
    }
  }
  return Error();
}

}  // namespace pkg::kustomize
