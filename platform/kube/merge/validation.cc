/*
 * Checks Kubernetes objects before they are written and turns what it finds into a single error.
 * ValidateCreate and ValidateUpdate append FieldError entries to a vector in a fixed order and
 * hand it to InvalidError at the end, or return a default Error when it stayed empty. Both finish
 * with the same label, annotation and spec checks, while updates first compare old and new values.
 * Lookups go through Get, which answers null for a missing path, so absent and null compare equal.
 * Rejected structured values are printed in Go syntax by walking the schema type and its Go type
 * string side by side. The generation rules at the end only compare and report no errors.
 */
#include "platform/kube/merge/validation.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>

namespace platform::kube::merge {

using platform::core::Error;
using schema::Json;
using schema::NodeKind;
using schema::Type;

namespace {

// The pattern quoted in this text is a second copy of the one IsSubdomain matches with, so a
// change to either has to be made in both. The tests compare the whole sentence.
constexpr char kSubdomainMsg[] =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr char kLabelMsg[] =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
    "must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
// The two spaces before "or" belong to the text, and the service name test compares them exactly.
constexpr char kDNS1035Msg[] =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
    "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', "
    "regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";

// Has no subject, because QualifiedNameErrors puts "name part " or "a qualified name " in front.
constexpr char kQualifiedNameMsg[] =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
    "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Unlike the key pattern, the quoted pattern is optional as a whole, which is why the text allows
// an empty string.
constexpr char kLabelValueMsg[] =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', "
    "and must start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or "
    "'12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
// 256 * 1024 bytes, held against the sum over an object's annotations and not against single
// entries.
constexpr size_t kTotalAnnotationSizeLimit = 262144;

// The last character stands outside the optional group, so "a" passes by itself while "", "-a" and
// "a-" fail.
bool IsQualifiedNamePart(std::string_view s) {
  static const RE2 re("([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]");
  return RE2::FullMatch(s, re);
}

// Declared ahead of their definitions because QualifiedNameErrors checks key prefixes with
// IsSubdomain.
bool IsLabel(std::string_view s);
bool IsSubdomain(std::string_view s);

// Label and annotation keys: an optional DNS subdomain prefix and a name.
std::vector<std::string> QualifiedNameErrors(std::string_view value) {
  // Problems add up instead of stopping at the first one. "/x" gives one text for the empty
  // prefix, while "/" gives three: the empty prefix, the empty name, and the name failing the
  // pattern.
  std::vector<std::string> errs;
  std::string_view name = value;
  auto slash = value.find('/');
  if (slash != std::string_view::npos) {
    // With a second slash, as in "a/b/c", there is no telling which part is the prefix, so this
    // one text replaces the checks of the parts.
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back(std::string("a qualified name ") + kQualifiedNameMsg +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return errs;
    }
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > 253) errs.push_back("prefix part must be no more than 253 characters");
      if (!IsSubdomain(prefix)) errs.push_back(std::string("prefix part ") + kSubdomainMsg);
    }
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.push_back("name part must be no more than 63 characters");
  }
  // Runs for empty and overlong names too. An empty name therefore gets both the "non-empty" text
  // and the pattern text.
  if (!IsQualifiedNamePart(name)) errs.push_back(std::string("name part ") + kQualifiedNameMsg);
  return errs;
}

// std::tolower is undefined for negative values other than EOF, so bytes above 127 have to pass
// through unsigned char first.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Labels and annotations of metadata, reported on the map fields.
void ValidateLabelsAndAnnotations(const Json& obj, std::vector<FieldError>& errs) {
  // Without a metadata object there is nothing to check here; ValidateCreate reports the missing
  // name. The contains tests must come before operator[], since a const Json cannot insert a
  // missing key.
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return;
  const Json& md = obj["metadata"];
  if (md.contains("labels") && md["labels"].is_object()) {
    for (auto it = md["labels"].begin(); it != md["labels"].end(); ++it) {
      for (const std::string& e : QualifiedNameErrors(it.key())) {
        errs.push_back(FieldError::Invalid("metadata.labels", GoQuote(it.key()), e));
      }
      // A value that is not a string counts as empty text, which passes both checks below.
      std::string v = it->is_string() ? it->get<std::string>() : "";
      if (v.size() > 63) {
        errs.push_back(FieldError::Invalid("metadata.labels", GoQuote(v),
                                           "must be no more than 63 characters"));
      }
      // Checked independently of the length, so a value of 64 characters with a space in it yields
      // two errors on the same field.
      static const RE2 value_re("(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?");
      if (!RE2::FullMatch(v, value_re)) {
        errs.push_back(FieldError::Invalid("metadata.labels", GoQuote(v), kLabelValueMsg));
      }
    }
  }
  if (md.contains("annotations") && md["annotations"].is_object()) {
    size_t total = 0;
    for (auto it = md["annotations"].begin(); it != md["annotations"].end(); ++it) {
      // Keys are lowered for the check alone, so a prefix such as "Example.COM" passes the lower
      // case subdomain pattern. The error still quotes the key as it was written.
      for (const std::string& e : QualifiedNameErrors(Lower(it.key()))) {
        errs.push_back(FieldError::Invalid("metadata.annotations", GoQuote(it.key()), e));
      }
      // Keys count as well as values, in bytes. A key "a" with a value of 262143 bytes just fits,
      // and one byte more is too long.
      total += it.key().size() + (it->is_string() ? it->get<std::string>().size() : 0);
    }
    if (total > kTotalAnnotationSizeLimit) {
      errs.push_back(FieldError::TooLong("metadata.annotations", kTotalAnnotationSizeLimit));
    }
  }
}

bool IsLabel(std::string_view s) {
  static const RE2 re("[a-z0-9]([-a-z0-9]*[a-z0-9])?");
  return RE2::FullMatch(s, re);
}
bool IsSubdomain(std::string_view s) {
  static const RE2 re("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*");
  return RE2::FullMatch(s, re);
}
bool IsDNS1035(std::string_view s) {
  static const RE2 re("[a-z]([-a-z0-9]*[a-z0-9])?");
  return RE2::FullMatch(s, re);
}

// Follows object keys from `obj` and returns a shared null as soon as a step is missing or is not
// an object, so callers can chain into absent parts without tests. Otherwise the reference points
// into `obj`, which must outlive it; do not pass a temporary and keep the result.
const Json& Get(const Json& obj, std::initializer_list<const char*> path) {
  static const Json kNull;
  const Json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object()) return kNull;
    auto it = cur->find(p);
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// Walks the schema of a built-in kind along struct fields and returns nullptr for an unknown kind,
// an unknown field or a step below something that is not a struct. `go_type` is overwritten at
// each field found, so for spec.selector it ends up with the type of selector; after a failed walk
// it may hold that of an earlier step.
const Type* FieldTypeAt(const schema::GroupVersionKind& gvk,
                        std::initializer_list<const char*> path, std::string* go_type) {
  const schema::KindInfo* k = schema::FindBuiltinKind(gvk);
  if (k == nullptr) return nullptr;
  const Type* t = k->type;
  for (const char* p : path) {
    if (t == nullptr || t->kind != NodeKind::kStruct) return nullptr;
    const schema::Field* f = t->FindField(p);
    if (f == nullptr) return nullptr;
    *go_type = f->go_type;
    t = f->type;
  }
  return t;
}

// Go %#v of a value, following the Go types the schema records.
std::string GoValue(const Type* t, const std::string& go_type, const Json& v, bool top);

// Takes off a single leading star.
std::string StripPointer(const std::string& go_type) {
  return !go_type.empty() && go_type[0] == '*' ? go_type.substr(1) : go_type;
}

// The Go type of a list's or map's elements: "[]string" and "map[string]string" both give
// "string". Cutting at the first closing bracket keeps nested types whole, so "map[string][]byte"
// gives "[]byte". Other types give an empty string.
std::string ElemGoType(const std::string& go_type) {
  if (go_type.rfind("[]", 0) == 0) return go_type.substr(2);
  if (go_type.rfind("map[", 0) == 0) {
    auto close = go_type.find(']');
    return close == std::string::npos ? "" : go_type.substr(close + 1);
  }
  return "";
}

std::string GoScalar(const Type* t, const Json& v) {
  if (v.is_string()) return GoQuote(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  if (v.is_null() && t != nullptr) {
    // A typed null prints as the Go zero value, since a Go field that is not a pointer has no
    // null: false, 0 or an empty quoted string.
    switch (t->scalar) {
      case schema::ScalarKind::kBoolean:
        return "false";
      case schema::ScalarKind::kInteger:
      case schema::ScalarKind::kNumber:
        return "0";
      default:
        return "\"\"";
    }
  }
  return v.dump();
}

// Iterates over the schema's fields, not the value's keys. Absent fields are printed too, the
// order is the schema's, and keys the schema does not know are left out.
std::string GoStruct(const Type* t, const std::string& name, const Json& v) {
  std::string out = name + "{";
  bool first = true;
  for (const schema::Field& f : t->fields) {
    // The conditional yields a temporary in both cases, a copy of the member or a null, and
    // binding it to the reference keeps it alive through the loop body.
    const Json& fv = v.is_object() && v.contains(f.name) ? v[f.name] : Json();
    if (!first) out += ", ";
    first = false;
    out += f.go_name + ":" + GoValue(f.type, f.go_type, fv, false);
  }
  return out + "}";
}

// Recurses through GoStruct and itself, pairing each schema node with the matching part of the Go
// type string. `top` is true just for the outermost value, where a pointer to a struct prints as
// "&T{...}"; nested, it prints as "(*T)(&T{...})".
std::string GoValue(const Type* t, const std::string& go_type, const Json& v, bool top) {
  bool pointer = !go_type.empty() && go_type[0] == '*';
  // Tested before the kind is looked at, so a missing pointer field prints as "(*T)(nil)" and not
  // as a struct full of zero values.
  if (pointer && v.is_null()) return "(" + go_type + ")(nil)";
  std::string base = StripPointer(go_type);
  if (t == nullptr) return v.dump();
  switch (t->kind) {
    case NodeKind::kStruct: {
      std::string s = GoStruct(t, base.empty() ? t->go_name : base, v);
      if (pointer) return top ? "&" + s : "(" + go_type + ")(" + "&" + s + ")";
      return s;
    }
    case NodeKind::kList: {
      // Go tells a nil slice from an empty one: null or absent gives "[]string(nil)", an empty
      // array gives "[]string{}".
      if (!v.is_array() || v.empty()) {
        return v.is_array() ? go_type + "{}" : go_type + "(nil)";
      }
      std::string out = go_type + "{";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        out += GoValue(t->elem, ElemGoType(go_type), v[i], false);
      }
      return out + "}";
    }
    case NodeKind::kMap: {
      if (!v.is_object()) return go_type + "(nil)";
      std::string out = go_type + "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += GoQuote(it.key()) + ":" + GoValue(t->elem, ElemGoType(go_type), it.value(), false);
      }
      return out + "}";
    }
    default:
      // A pointer to a scalar shows its value in place of an address: "*int32" with 2 prints
      // "(*int32)(2)".
      if (pointer) return "(" + go_type + ")(" + GoScalar(t, v) + ")";
      return GoScalar(t, v);
  }
}

// A missing name and one that is not a string both come back empty, which ValidateCreate treats as
// no name given.
std::string NameOf(const Json& obj) {
  const Json& n = Get(obj, {"metadata", "name"});
  return n.is_string() ? n.get<std::string>() : "";
}

// Renames the package of "v1.Type" references, except the shared meta types.
std::string RenameCorePackage(std::string_view shown, const std::string& go_package) {
  // Matched as prefixes, so "LabelSelector" also covers "v1.LabelSelectorRequirement".
  static constexpr std::string_view kSharedTypes[] = {"ObjectMeta", "Time", "OwnerReference",
                                                      "ManagedFieldsEntry", "LabelSelector"};
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  for (size_t i = 0; i < shown.size();) {
    // The package must begin a word: "v1.PodSpec" becomes "core.PodSpec" when go_package is
    // "core", while the same letters inside "apiv1.PodSpec" stay as they are.
    bool at_word_start = i == 0 || !is_word(shown[i - 1]);
    if (at_word_start && shown.substr(i, 3) == "v1.") {
      std::string_view rest = shown.substr(i + 3);
      bool shared = false;
      for (std::string_view t : kSharedTypes) shared = shared || rest.starts_with(t);
      if (!shared) {
        out += go_package + ".";
        i += 3;
        continue;
      }
    }
    out += shown[i++];
  }
  return out;
}

// `field: Invalid value: <v>: field is immutable` when the values differ.
void Immutable(const schema::GroupVersionKind& gvk, const Json& old_obj, const Json& new_obj,
               std::initializer_list<const char*> path, const std::string& field,
               std::vector<FieldError>& errs, const std::string& go_package = "") {
  // Absent and null both read as null here, so dropping an explicit null is no change.
  const Json& a = Get(old_obj, path);
  const Json& b = Get(new_obj, path);
  if (a == b) return;
  std::string go_type;
  const Type* t = FieldTypeAt(gvk, path, &go_type);
  // The text shows the new value, the one being refused, rendered with the type found at the same
  // path.
  std::string shown = GoSyntax(t, go_type, b);
  if (!go_package.empty()) {
    // Internal API types print with their internal package name; the
    // shared meta types keep theirs.
    shown = RenameCorePackage(shown, go_package);
  }
  errs.push_back(FieldError::Invalid(field, shown, "field is immutable"));
}

// Whether a label selector selects the given labels.
bool SelectorMatches(const Json& selector, const Json& labels) {
  // nullptr means the label is not set, which the operators below must tell apart from a label
  // with an empty value.
  auto label = [&](const std::string& k) -> const Json* {
    if (!labels.is_object()) return nullptr;
    auto it = labels.find(k);
    return it == labels.end() ? nullptr : &*it;
  };
  // Each requirement can only rule the labels out, so they combine with "and", and a selector
  // without requirements selects everything.
  if (selector.contains("matchLabels") && selector["matchLabels"].is_object()) {
    for (auto it = selector["matchLabels"].begin(); it != selector["matchLabels"].end(); ++it) {
      const Json* v = label(it.key());
      if (v == nullptr || *v != *it) return false;
    }
  }
  if (selector.contains("matchExpressions") && selector["matchExpressions"].is_array()) {
    for (const Json& e : selector["matchExpressions"]) {
      std::string key = e.is_object() && e.contains("key") && e["key"].is_string()
                            ? e["key"].get<std::string>()
                            : "";
      std::string op = e.is_object() && e.contains("operator") && e["operator"].is_string()
                           ? e["operator"].get<std::string>()
                           : "";
      const Json* v = label(key);
      bool in_values = false;
      if (v != nullptr && e.contains("values") && e["values"].is_array()) {
        for (const Json& x : e["values"]) in_values = in_values || x == *v;
      }
      // A missing label leaves in_values false, so "In" fails on it and "NotIn" passes. With the
      // label app=x, "In" [x, y] holds and "NotIn" [x, y] does not.
      if (op == "In" && !in_values) return false;
      if (op == "NotIn" && in_values) return false;
      if (op == "Exists" && v == nullptr) return false;
      if (op == "DoesNotExist" && v != nullptr) return false;
    }
  }
  return true;
}

// `path` is the prefix shown in errors, "spec" for a Pod and "spec.template.spec" for kinds with a
// template. A pod spec that is missing arrives as null and is reported as missing containers.
void ValidateContainers(const Json& pod_spec, const std::string& path,
                        std::vector<FieldError>& errs) {
  const Json& containers = Get(pod_spec, {"containers"});
  if (!containers.is_array() || containers.empty()) {
    errs.push_back(FieldError::Required(path + ".containers", ""));
    return;
  }
  for (size_t i = 0; i < containers.size(); ++i) {
    std::string at = fmt::format("{}.containers[{}]", path, i);
    const Json& c = containers[i];
    const Json& name = Get(c, {"name"});
    // Name and image are checked separately, so one container can add two errors, both carrying
    // its index as in "spec.containers[0].image".
    if (!name.is_string() || name.get<std::string>().empty())
      errs.push_back(FieldError::Required(at + ".name", ""));
    const Json& image = Get(c, {"image"});
    if (!image.is_string() || image.get<std::string>().empty()) {
      errs.push_back(FieldError::Required(at + ".image", ""));
    }
  }
}

// Spec checks every write of a workload must pass.
// Bytes a base64 text stands for, padded or not.
size_t DecodedSize(const Json& v) {
  if (!v.is_string()) return 0;
  const std::string& s = v.get_ref<const std::string&>();
  // Four base64 characters stand for three bytes. The unpadded "MQ" has no whole group and a rest
  // of 2, which gives 0 + 2 - 1 = 1 byte.
  size_t whole = s.size() / 4 * 3, rest = s.size() % 4;
  if (rest > 1) return whole + rest - 1;
  if (rest == 1) return whole;  // not base64; the decoding reports it
  // Each trailing "=" takes one byte off the last group: "MQ==" is 3 - 2 = 1 byte. A non-empty
  // text that gets here has at least four characters, so the subtraction cannot wrap below zero,
  // and empty text gives 0.
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  return whole - pad;
}

// Config maps and secrets hold at most 1 MiB of data.
void ValidateDataSize(const std::string& kind, const Json& obj, std::vector<FieldError>& errs) {
  constexpr size_t kMaxDataBytes = 1024 * 1024;
  // Sums the values without their keys. A config map's data counts as the text it is, while secret
  // data and binaryData count by their decoded size.
  size_t total = 0;
  if (const Json& data = Get(obj, {"data"}); data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      if (kind == "Secret") {
        total += DecodedSize(value);
      } else if (value.is_string()) {
        total += value.get_ref<const std::string&>().size();
      }
    }
  }
  if (const Json& binary = Get(obj, {"binaryData"}); kind == "ConfigMap" && binary.is_object()) {
    for (const auto& [key, value] : binary.items()) total += DecodedSize(value);
  }
  // Exactly 1048576 bytes is still accepted.
  if (total <= kMaxDataBytes) return;
  // A config map's limit concerns the whole object, which the path "[]" stands for.
  errs.push_back(FieldError::TooLong(kind == "Secret" ? "data" : "[]", kMaxDataBytes));
}

// Run for creates and updates alike. Branches test the group together with the kind, so a kind of
// the same name in another group is not held to these rules.
void ValidateSpec(const schema::GroupVersionKind& gvk, const Json& obj,
                  std::vector<FieldError>& errs) {
  const std::string& g = gvk.group;
  const std::string& k = gvk.kind;
  if (g.empty() && (k == "ConfigMap" || k == "Secret")) ValidateDataSize(k, obj, errs);
  if (g.empty() && k == "Pod") ValidateContainers(Get(obj, {"spec"}), "spec", errs);
  bool workload = g == "apps" && (k == "Deployment" || k == "ReplicaSet" || k == "StatefulSet" ||
                                  k == "DaemonSet");
  if (workload) {
    const Json& selector = Get(obj, {"spec", "selector"});
    // Reporting a missing selector does not end the checks; the containers below are still looked
    // at, and both problems appear in one error.
    if (!selector.is_object()) {
      errs.push_back(FieldError::Required("spec.selector", ""));
    } else {
      // empty() is true for null as well as for {} and [], so a selector naming neither part
      // counts as empty. For a Deployment that is an error; for the other kinds SelectorMatches
      // accepts it.
      bool empty =
          Get(selector, {"matchLabels"}).empty() && Get(selector, {"matchExpressions"}).empty();
      if (empty && k == "Deployment") {
        std::string go_type;
        const Type* t = FieldTypeAt(gvk, {"spec", "selector"}, &go_type);
        errs.push_back(FieldError::Invalid("spec.selector", GoSyntax(t, go_type, selector),
                                           "empty selector is invalid for deployment"));
      } else if (!SelectorMatches(selector, Get(obj, {"spec", "template", "metadata", "labels"}))) {
        std::string go_type;
        const Json& labels = Get(obj, {"spec", "template", "metadata", "labels"});
        const Type* t = FieldTypeAt(gvk, {"spec", "template", "metadata", "labels"}, &go_type);
        errs.push_back(FieldError::Invalid("spec.template.metadata.labels",
                                           GoSyntax(t, go_type, labels),
                                           "`selector` does not match template `labels`"));
      }
    }
    ValidateContainers(Get(obj, {"spec", "template", "spec"}), "spec.template.spec", errs);
  }
  if (g == "batch" && k == "Job") {
    const Json& policy = Get(obj, {"spec", "template", "spec", "restartPolicy"});
    // A missing policy, an empty one and one that is not a string all end as "" and are reported
    // as required. Another word, such as "Always", is reported as unsupported.
    std::string p = policy.is_string() ? policy.get<std::string>() : "";
    if (p.empty()) {
      errs.push_back(FieldError::Required("spec.template.spec.restartPolicy",
                                          "valid values: \"OnFailure\", \"Never\""));
    } else if (p != "OnFailure" && p != "Never") {
      errs.push_back(FieldError{FieldError::Type::kNotSupported, "spec.template.spec.restartPolicy",
                                GoQuote(p), "supported values: \"OnFailure\", \"Never\""});
    }
    ValidateContainers(Get(obj, {"spec", "template", "spec"}), "spec.template.spec", errs);
  }
}

}  // namespace

// Takes off one leading pointer before handing over to GoValue: with "*int32", the value 2 prints
// as "2" where a nested field would show "(*int32)(2)".
std::string GoSyntax(const Type* type, const std::string& go_type, const Json& v) {
  // Field errors show what a top-level pointer points to, or null.
  if (!go_type.empty() && go_type[0] == '*') {
    if (v.is_null()) return "null";
    return GoValue(type, go_type.substr(1), v, true);
  }
  return GoValue(type, go_type, v, true);
}

// The RBAC rule depends on the group alone and covers each kind in it; kinds not named here fall
// through to the subdomain rule.
NameRule NameRuleFor(const schema::GroupVersionKind& gvk) {
  if (gvk.group.empty() && gvk.kind == "Namespace") return NameRule::kLabel;
  if (gvk.group.empty() && gvk.kind == "Service") return NameRule::kDNS1035;
  if (gvk.group == "rbac.authorization.k8s.io") return NameRule::kPathSegment;
  return NameRule::kSubdomain;
}

// Applies the rule's own pattern first and then the path checks shared by the rules. "a/b" thus
// gets two texts under kSubdomain but one under kPathSegment, which has no pattern and so lets
// "system:viewer" through.
std::vector<std::string> ValidateName(NameRule rule, std::string_view name) {
  std::vector<std::string> errs;
  switch (rule) {
    case NameRule::kSubdomain:
      if (name.size() > 253) errs.push_back("must be no more than 253 characters");
      if (!IsSubdomain(name)) errs.push_back(kSubdomainMsg);
      break;
    case NameRule::kLabel:
      if (name.size() > 63) errs.push_back("must be no more than 63 characters");
      if (!IsLabel(name)) {
        // A name that would pass as a subdomain fails as a label just for its dots, so "a.b" gets
        // the short text; "Bad_Name" gets the full one.
        errs.push_back(IsSubdomain(name) ? "must not contain dots" : kLabelMsg);
      }
      break;
    case NameRule::kDNS1035:
      if (name.size() > 63) errs.push_back("must be no more than 63 characters");
      if (!IsDNS1035(name)) errs.push_back(kDNS1035Msg);
      break;
    case NameRule::kPathSegment:
      break;
  }
  if (name == ".") errs.push_back("may not be '.'");
  if (name == "..") errs.push_back("may not be '..'");
  if (name.find('/') != std::string_view::npos) errs.push_back("may not contain '/'");
  if (name.find('%') != std::string_view::npos) errs.push_back("may not contain '%'");
  return errs;
}

Error ValidateCreate(const schema::GroupVersionKind& gvk, const Json& obj) {
  std::vector<FieldError> errs;
  std::string name = NameOf(obj);
  const Json& generate = Get(obj, {"metadata", "generateName"});
  // A generateName stands in for a missing name. When both are present, both are checked.
  if (name.empty()) {
    if (!generate.is_string() || generate.get<std::string>().empty()) {
      errs.push_back(FieldError::Required("metadata.name", "name or generateName is required"));
    }
  } else {
    for (const std::string& e : ValidateName(NameRuleFor(gvk), name)) {
      errs.push_back(FieldError::Invalid("metadata.name", GoQuote(name), e));
    }
  }
  if (generate.is_string() && !generate.get<std::string>().empty()) {
    std::string g = generate.get<std::string>();
    // A trailing dash is fine in a prefix that gets a suffix but would fail as the end of a name.
    // "web-" is therefore checked as "weba", while the error still quotes "web-".
    std::string masked = g.back() == '-' ? g.substr(0, g.size() - 1) + "a" : g;
    for (const std::string& e : ValidateName(NameRuleFor(gvk), masked)) {
      errs.push_back(FieldError::Invalid("metadata.generateName", GoQuote(g), e));
    }
  }
  ValidateLabelsAndAnnotations(obj, errs);
  ValidateSpec(gvk, obj, errs);
  if (errs.empty()) return Error();
  // The error's headline names the object by its generateName when it has no name, and by an empty
  // string when it has neither.
  return InvalidError(
      gvk, name.empty() && generate.is_string() ? generate.get<std::string>() : name, errs);
}

Error ValidateUpdate(const schema::GroupVersionKind& gvk, const Json& old_obj,
                     const Json& new_obj) {
  std::vector<FieldError> errs;
  const std::string& g = gvk.group;
  const std::string& k = gvk.kind;
  // StatefulSet is left out because its selector is covered by the comparison of the remaining
  // spec below.
  if (g == "apps" && (k == "Deployment" || k == "ReplicaSet" || k == "DaemonSet")) {
    Immutable(gvk, old_obj, new_obj, {"spec", "selector"}, "spec.selector", errs);
  }
  if (g == "apps" && k == "StatefulSet") {
    // Only some of a StatefulSet's spec may change.
    auto rest = [](const Json& o) {
      // Copies the spec, so the erasing does not touch the caller's object. A spec that is not an
      // object is compared as it is.
      Json spec = Get(o, {"spec"});
      if (spec.is_object()) {
        for (const char* f : {"replicas", "ordinals", "template", "updateStrategy",
                              "persistentVolumeClaimRetentionPolicy", "minReadySeconds"}) {
          spec.erase(f);
        }
      }
      return spec;
    };
    if (rest(old_obj) != rest(new_obj)) {
      errs.push_back(FieldError::Forbidden(
          "spec",
          "updates to statefulset spec for fields other than 'replicas', 'ordinals', 'template', "
          "'updateStrategy', 'persistentVolumeClaimRetentionPolicy' and 'minReadySeconds' are "
          "forbidden"));
    }
  }
  if (g == "batch" && k == "Job") {
    Immutable(gvk, old_obj, new_obj, {"spec", "selector"}, "spec.selector", errs);
    Immutable(gvk, old_obj, new_obj, {"spec", "template"}, "spec.template", errs, "core");
    // The old object decides. An absent completionMode differs from "Indexed" as well, so
    // completions are then fixed too.
    if (Get(old_obj, {"spec", "completionMode"}) != "Indexed") {
      Immutable(gvk, old_obj, new_obj, {"spec", "completions"}, "spec.completions", errs);
    }
  }
  if (g.empty() && k == "Service") {
    const Json& a = Get(old_obj, {"spec", "clusterIP"});
    const Json& b = Get(new_obj, {"spec", "clusterIP"});
    // ExternalName on either side lifts the check, so a service can change to or from that type.
    // Filling in an empty clusterIP is allowed, and a new object that leaves the field out is not
    // reported here.
    bool external = Get(new_obj, {"spec", "type"}) == "ExternalName" ||
                    Get(old_obj, {"spec", "type"}) == "ExternalName";
    if (!external && a.is_string() && b.is_string() && !a.get<std::string>().empty() && a != b) {
      errs.push_back(FieldError::Invalid("spec.clusterIP", GoQuote(b.get<std::string>()),
                                         "field is immutable"));
    }
  }
  // Depends on the old object's flag, so the write that first sets `immutable` may still change
  // the data along with it.
  if (g.empty() && (k == "ConfigMap" || k == "Secret") && Get(old_obj, {"immutable"}) == true) {
    constexpr char kMsg[] = "field is immutable when `immutable` is set";
    if (Get(new_obj, {"immutable"}) != true)
      errs.push_back(FieldError::Forbidden("immutable", kMsg));
    if (Get(old_obj, {"data"}) != Get(new_obj, {"data"})) {
      errs.push_back(FieldError::Forbidden("data", kMsg));
    }
    if (k == "ConfigMap" && Get(old_obj, {"binaryData"}) != Get(new_obj, {"binaryData"})) {
      errs.push_back(FieldError::Forbidden("binaryData", kMsg));
    }
  }
  // A type can be set where there was none before. Removing an existing one is refused and shown
  // as an empty quoted string.
  if (g.empty() && k == "Secret" && Get(old_obj, {"type"}) != Get(new_obj, {"type"}) &&
      !Get(old_obj, {"type"}).is_null()) {
    const Json& t = Get(new_obj, {"type"});
    errs.push_back(FieldError::Invalid("type", GoQuote(t.is_string() ? t.get<std::string>() : ""),
                                       "field is immutable"));
  }
  // Only the new object has to pass these, so an update can repair labels or a spec that would
  // fail them today.
  ValidateLabelsAndAnnotations(new_obj, errs);
  ValidateSpec(gvk, new_obj, errs);
  if (errs.empty()) return Error();
  return InvalidError(gvk, NameOf(new_obj), errs);
}

// The flag is checked first because the group and kind tests below know only built-in groups.
bool TracksGeneration(const schema::GroupVersionKind& gvk, bool custom_resource) {
  if (custom_resource) return true;
  const std::string& g = gvk.group;
  const std::string& k = gvk.kind;
  if (g == "apps") return k != "ControllerRevision";
  if (g == "batch" || g == "autoscaling" || g == "policy" || g == "networking.k8s.io") return true;
  if (g == "admissionregistration.k8s.io" || g == "apiextensions.k8s.io") return true;
  if (g.empty()) return k == "ReplicationController";
  return false;
}

bool BumpsGeneration(const schema::GroupVersionKind& gvk, bool status_subresource,
                     const Json& old_obj, const Json& new_obj) {
  // Works on copies with the ignored parts erased; erasing a missing key does nothing. Something
  // that is not an object counts as {}, so it equals an object holding nothing but metadata.
  auto body = [&](const Json& o) {
    Json b = o.is_object() ? o : Json::object();
    b.erase("metadata");
    b.erase("apiVersion");
    b.erase("kind");
    if (status_subresource) b.erase("status");
    return b;
  };
  if (body(old_obj) != body(new_obj)) return true;
  if (gvk.group == "apps" && gvk.kind == "Deployment") {
    // A Deployment's annotations reach its ReplicaSets, so they count.
    return Get(old_obj, {"metadata", "annotations"}) != Get(new_obj, {"metadata", "annotations"});
  }
  return false;
}

}  // namespace platform::kube::merge
