/*
 * Reads manifests into JSON objects and answers questions about them: how to print them, which
 * kind they are, and what labels and annotations they carry. ReadObjects picks a JSON or YAML path
 * and hands each document to one shared filter, which expands lists and drops what is not a
 * Kubernetes object. The metadata functions share one lenient reader that treats malformed maps as
 * empty, so callers need no type checks of their own. No state is kept between calls; the
 * functions that modify objects do so in place.
 */
#include "pkg/ssa/utils/utils.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <sstream>

#include "platform/core/base64.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace pkg::ssa::utils {
namespace {

std::string Text(const Json& j, const char* key) { return platform::json::StringField(j, key); }

std::string Lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Simple (one-to-one) case folding, so "ß" stays apart from "ss" as in an
// equal-fold comparison.
std::string Fold(std::string_view s) {
  icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString folded;
  // Steps by code point, not by UTF-16 unit, so a character stored as a surrogate pair is folded
  // whole.
  for (int32_t i = 0; i < in.length(); i = in.moveIndex32(i, 1)) {
    folded.append(static_cast<UChar32>(u_foldCase(in.char32At(i), U_FOLD_CASE_DEFAULT)));
  }
  std::string out;
  folded.toUTF8String(out);
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

StringMap StringMapAt(const Json& obj, const char* key) {
  StringMap out;
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return out;
  const Json& m = obj["metadata"];
  auto it = m.find(key);
  if (it == m.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    // One value that is not a string makes the whole map count as malformed; entries already
    // collected are dropped too.
    if (!e->is_string()) return {};
    out[e.key()] = e->get<std::string>();
  }
  return out;
}

void MergeInto(Json& obj, const char* key, const StringMap& add) {
  // Metadata of another type cannot take the map; the object is left as it is.
  if (!obj.is_object() || (obj.contains("metadata") && !obj["metadata"].is_object())) return;
  StringMap current = StringMapAt(obj, key);
  // Added values win over present ones: {x: 1, y: old} plus {y: new} gives {x: 1, y: new}.
  for (const auto& [k, v] : add) current[k] = v;
  // The check keeps an empty map from being written into objects that had no labels or
  // annotations. When there is something to write, missing metadata is created.
  if (!current.empty()) obj["metadata"][key] = current;
}

// Valid when empty, or when it holds at least one PEM certificate.
bool ValidateCABundle(const std::string& pem) {
  if (pem.empty()) return true;
  // The BIO reads straight from the string's memory without copying it, so pem has to stay alive
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  // Reading stops after the first certificate, so anything behind it has no effect on the answer.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// Appends the document, or the items of a list; an item that is not an
// object ends the read.
platform::core::Error Append(std::vector<Json>& out, Json doc) {
  // A list is recognised by its items array, whatever its kind. Items skip the name, kind and
  // apiVersion check made below for single documents, and those added before a bad item stay in
  // the output.
  if (doc.is_object() && doc.contains("items") && doc["items"].is_array()) {
    for (Json& item : doc["items"]) {
      if (!item.is_object()) return platform::core::Error::New("items member is not an object");
      out.push_back(std::move(item));
    }
    return {};
  }
  // Documents that fail this test, such as an empty one or a kustomize configuration, are left out
  // without an error.
  if (IsKubernetesObject(doc) && !IsKustomization(doc)) out.push_back(std::move(doc));
  return {};
}

}  // namespace

std::string FmtObjMetadata(const object::ObjMetadata& id) {
  if (id.namespace_.empty()) return id.group_kind.kind + "/" + id.name;
  return id.group_kind.kind + "/" + id.namespace_ + "/" + id.name;
}

std::string FmtUnstructured(const Json& obj) {
  return FmtObjMetadata(object::UnstructuredToObjMetadata(obj));
}

std::string FmtUnstructuredList(const std::vector<Json>& objs) {
  std::string out;
  for (const Json& o : objs) {
    // An empty result can serve as the first-entry test because a formatted object contains at
    // least a slash.
    if (!out.empty()) out += "\n";
    out += FmtUnstructured(o);
  }
  return out;
}

bool IsCRD(const Json& obj) {
  // The kind is compared without regard to case, but the group must match exactly; its version may
  // be any.
  return Lower(Text(obj, "kind")) == "customresourcedefinition" &&
         StartsWith(Text(obj, "apiVersion"), "apiextensions.k8s.io/");
}

bool IsNamespace(const Json& obj) {
  return Lower(Text(obj, "kind")) == "namespace" && Text(obj, "apiVersion") == "v1";
}

bool IsClusterRole(const Json& obj) {
  return Lower(Text(obj, "kind")) == "clusterrole" &&
         StartsWith(Text(obj, "apiVersion"), "rbac.authorization.k8s.io/");
}

bool IsClusterDefinition(const Json& obj) {
  return IsCRD(obj) || IsNamespace(obj) || IsClusterRole(obj);
}

bool IsClassDefinition(const Json& obj) {
  std::string kind = Text(obj, "kind");
  // A case-sensitive suffix test in which the group plays no part, so StorageClass and plain Class
  // match but Storageclass does not. The length check must come first, since the subtraction would
  // wrap around for shorter kinds.
  return kind.size() >= 5 && kind.compare(kind.size() - 5, 5, "Class") == 0;
}

bool IsKubernetesObject(const Json& obj) {
  if (!obj.is_object() || !obj.contains("metadata")) return false;
  return !Text(obj["metadata"], "name").empty() && !Text(obj, "kind").empty() &&
         !Text(obj, "apiVersion").empty();
}

bool IsKustomization(const Json& obj) {
  return Lower(Text(obj, "kind")) == "kustomization" &&
         StartsWith(Text(obj, "apiVersion"), "kustomize.config.k8s.io/");
}

StringMap GetLabels(const Json& obj) { return StringMapAt(obj, "labels"); }
StringMap GetAnnotations(const Json& obj) { return StringMapAt(obj, "annotations"); }

void SetCommonMetadata(std::vector<Json>& objs, const StringMap& labels,
                       const StringMap& annotations) {
  for (Json& obj : objs) {
    MergeInto(obj, "labels", labels);
    MergeInto(obj, "annotations", annotations);
  }
}

bool AnyInMetadata(const Json& obj, const StringMap& selector) {
  if (selector.empty()) return false;
  StringMap labels = GetLabels(obj);
  StringMap annotations = GetAnnotations(obj);
  for (const auto& [key, want] : selector) {
    // An empty wanted value matches nothing, not even a label that is itself empty.
    if (want.empty()) continue;
    std::string folded = Fold(want);
    for (const StringMap* m : {&labels, &annotations}) {
      auto it = m->find(key);
      // One matching entry is enough; selector entries are alternatives, not conditions that must
      // all hold.
      if (it != m->end() && !it->second.empty() && Fold(it->second) == folded) return true;
    }
  }
  return false;
}

ReadResult ReadObjects(std::string_view stream) {
  ReadResult out;
  // Only the first 2048 bytes are searched for the opening brace. A stream with more leading white
  // space than that takes the YAML path, as does an empty one.
  std::string_view head = stream.substr(0, 2048);
  size_t first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && head[first] == '{') {
    // Concatenated JSON objects.
    std::istringstream in{std::string(stream)};
    // White space is skipped before peeking so that a trailing newline ends the loop instead of
    // starting another parse.
    while ((in >> std::ws).peek() != EOF) {
      try {
        Json doc;
        in >> doc;
        if (platform::core::Error e = Append(out.objects, std::move(doc))) {
          out.error = e;
          return out;
        }
      } catch (const std::exception& e) {
        // Malformed JSON surfaces as an exception and becomes an error value here; objects from
        // earlier in the stream remain in the result.
        out.error = platform::core::Error::Format("failed to decode JSON: {}", e.what());
        return out;
      }
    }
    return out;
  }
  out.error = platform::yaml::ForEachDocument(
      stream, [&](Json&& doc) { return Append(out.objects, std::move(doc)); });
  return out;
}

void RemoveCABundleFromCRD(Json& obj) {
  if (!IsCRD(obj)) return;
  Json* cur = &obj;
  for (const char* key : {"spec", "conversion", "webhook", "clientConfig"}) {
    // A missing step, or one that is not an object, means there is no bundle to judge, and the CRD
    // stays unchanged.
    if (!cur->is_object() || !cur->contains(key) || !(*cur)[key].is_object()) return;
    cur = &(*cur)[key];
  }
  auto it = cur->find("caBundle");
  if (it == cur->end() || !it->is_string() || it->get<std::string>().empty()) return;
  // Line breaks are skipped, as the API server skips them in byte fields
  // (bundles are often wrapped at 64 or 76 columns).
  auto decoded = platform::core::Base64DecodeStd(it->get<std::string>());
  if (!decoded.ok() || !ValidateCABundle(*decoded)) {
    // Only this key goes; the rest of clientConfig is kept.
    cur->erase("caBundle");
  }
}

}  // namespace pkg::ssa::utils
