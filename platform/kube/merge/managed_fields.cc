/*
 * Turns managedFields lists into ManagedFieldsEntry values and back. Decoding goes entry by entry,
 * leaves the trie of owned fields to Set, and gives up on the whole list at the first bad entry.
 * Encoding sorts a copy of the entries and then renders each one. Identity decides when two
 * entries count as the same one, and decoding uses it to refuse duplicates.
 */
#include "platform/kube/merge/managed_fields.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/kube/merge/jsonutil.h"
#include "platform/kube/merge/status.h"

namespace platform::kube::merge {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;

// Time and fields play no part in identity. Because apiVersion is left out for Apply, two Apply
// entries of one manager and subresource are the same entry even at different versions, while two
// such Update entries stay apart.
std::string ManagedFieldsEntry::Identity() const {
  // Field order of the Kubernetes ManagedFieldsEntry JSON: manager,
  // operation, apiVersion, subresource.
  std::string out =
      "{\"manager\":" + Json(manager).dump() + ",\"operation\":" + Json(operation).dump();
  if (operation != "Apply" && !api_version.empty())
    out += ",\"apiVersion\":" + Json(api_version).dump();
  if (!subresource.empty()) out += ",\"subresource\":" + Json(subresource).dump();
  return out + "}";
}

// An Update by "m" on status at apps/v1 reads: "m" with subresource "status" using apps/v1. An
// Apply entry never shows its version.
std::string ManagedFieldsEntry::Printed() const {
  std::string out = GoQuote(manager);
  if (!subresource.empty()) out += " with subresource " + GoQuote(subresource);
  if (operation == "Update") out += " using " + api_version;
  return out;
}

Json ManagedFieldsEntry::ToJson() const {
  Json e = Json::object();
  e["manager"] = manager;
  e["operation"] = operation;
  e["apiVersion"] = api_version;
  // An unset time or an empty subresource leaves its key out instead of writing null or "".
  if (time) e["time"] = *time;
  e["fieldsType"] = "FieldsV1";
  e["fieldsV1"] = fields.ToFieldsV1();
  if (!subresource.empty()) e["subresource"] = subresource;
  return e;
}

Result<std::vector<ManagedFieldsEntry>> DecodeManagedFields(const Json& list) {
  std::vector<ManagedFieldsEntry> out;
  // A null list counts as no entries, while any other value that is not a list is an error.
  if (list.is_null()) return out;
  if (!list.is_array()) return Error::New("managedFields must be a list", ErrorKind::kBadRequest);
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& e = list[i];
    auto bad = [&](const std::string& why) {
      return Error::New(fmt::format("error decoding managedFields[{}]: {}", i, why),
                        ErrorKind::kBadRequest);
    };
    if (!e.is_object()) return bad("entry must be an object");
    ManagedFieldsEntry m;
    // StringField reads a field of the wrong type as absent, so an operation of 5 becomes "" and
    // is refused just below as unsupported.
    m.manager = StringField(e, "manager");
    m.operation = StringField(e, "operation");
    m.api_version = StringField(e, "apiVersion");
    m.subresource = StringField(e, "subresource");
    if (m.operation != "Apply" && m.operation != "Update") {
      return bad(fmt::format("unsupported operation {}", GoQuote(m.operation)));
    }
    if (m.api_version.empty()) return bad("apiVersion must not be empty");
    if (StringField(e, "fieldsType") != "FieldsV1") return bad("fieldsType must be FieldsV1");
    // A time that is not a string is dropped without an error, and the text of a string is kept as
    // it came.
    if (e.contains("time") && e["time"].is_string()) m.time = e["time"].get<std::string>();
    // A missing or null fieldsV1 is accepted and leaves the entry with an empty field set.
    if (e.contains("fieldsV1") && !e["fieldsV1"].is_null()) {
      auto set = Set::FromFieldsV1(e["fieldsV1"]);
      if (!set.ok()) return bad(set.error().text());
      m.fields = std::move(*set);
    }
    // Compares with each entry accepted so far, so the identities in a returned list are distinct.
    for (const ManagedFieldsEntry& other : out) {
      if (other.Identity() == m.Identity()) return bad("duplicate manager entry " + m.Identity());
    }
    out.push_back(std::move(m));
  }
  return out;
}

Json EncodeManagedFields(std::vector<ManagedFieldsEntry> entries) {
  // Entries with distinct identities come out in the same order whatever order they arrive in;
  // full ties keep their input order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManagedFieldsEntry& p, const ManagedFieldsEntry& q) {
                     // Plain text order puts "Apply" before "Update", so an Apply at T2 still
                     // precedes an Update at T1.
                     if (p.operation != q.operation) return p.operation < q.operation;
                     // RFC 3339 UTC texts of whole seconds sort as times; none is oldest.
                     std::string pt = p.time.value_or(""), qt = q.time.value_or("");
                     if (pt != qt) return pt < qt;
                     if (p.manager != q.manager) return p.manager < q.manager;
                     if (p.api_version != q.api_version) return p.api_version < q.api_version;
                     return p.subresource < q.subresource;
                   });
  Json out = Json::array();
  for (const ManagedFieldsEntry& e : entries) out.push_back(e.ToJson());
  return out;
}

// A null or missing list is no reset, and neither is a list with two empty objects.
bool IsResetManagedFields(const Json& list) {
  if (!list.is_array()) return false;
  if (list.empty()) return true;
  return list.size() == 1 && list[0].is_object() && list[0].empty();
}

}  // namespace platform::kube::merge
