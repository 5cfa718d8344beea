// The write verbs: create, update, patch (JSON, merge, strategic, apply),
// delete and deletecollection, following the API server's order of steps.
#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include "devcluster/api_error.h"
#include "devcluster/cluster.h"
#include "devcluster/cr_validation.h"
#include "devcluster/crd.h"
#include "devcluster/protobuf.h"
#include "devcluster/selectors.h"
#include "devcluster/semantics.h"
#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"
#include "platform/yaml/yaml.h"

namespace devcluster {
namespace {

// Turns write requests into stored objects. A verb parses its options and body without the lock,
// then takes the store lock and hands the object to a WriteOp, which checks, completes, validates
// and stores it. Patch and apply compute their next object under that lock too, so no other write
// can come between the read and the store. The operation records whether anything was really
// written, and the verb passes that on to AfterWrite once the lock is released. The System methods
// enter at the WriteOp stage and skip body decoding and field validation.
struct WriteOptions {
  bool dry_run = false;
  std::string field_validation = "Warn";
  std::string manager;
  bool force = false;
  std::function<Error(const Json* live, const Json& next)> admit;
};

// Takes the part before the first slash, or the whole text if there is none, drops control
// characters and cuts it to 128 bytes. "kubectl/v1 (linux)" gives "kubectl"; an empty result
// becomes "unknown".
std::string ManagerFromUserAgent(const std::string& ua) {
  std::string name = ua.substr(0, ua.find('/'));
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  if (out.size() > 128) out.resize(128);
  return out.empty() ? "unknown" : out;
}

// Collects the problems of all parameters and reports them in one Invalid answer, rather than
// stopping at the first.
Result<WriteOptions> ParseWriteOptions(const ApiCall& call, const std::string& options_kind,
                                       bool apply) {
  WriteOptions o;
  std::vector<StatusCause> causes;
  auto dry = call.query.equal_range("dryRun");
  std::vector<std::string> dry_values;
  for (auto it = dry.first; it != dry.second; ++it) dry_values.push_back(it->second);
  if (!dry_values.empty()) {
    // The parameter must occur exactly once with the value All. Sending it twice is an error here,
    // even if both say All.
    if (dry_values.size() == 1 && dry_values[0] == "All") {
      o.dry_run = true;
    } else {
      std::vector<std::string> q;
      for (const auto& v : dry_values) q.push_back(GoQuote(v));
      causes.push_back(
          FieldNotSupported("dryRun", "[]string{" + platform::core::Join(q, ", ") + "}", {"All"}));
    }
  }
  std::string fv = call.Query("fieldValidation");
  if (!fv.empty() && fv != "Ignore" && fv != "Warn" && fv != "Strict") {
    causes.push_back(
        FieldNotSupported("fieldValidation", GoQuote(fv), {"", "Ignore", "Strict", "Warn"}));
  }
  if (!fv.empty()) o.field_validation = fv;
  o.manager = call.Query("fieldManager");
  // A name given by the client is refused when too long, while one derived from the user agent is
  // shortened.
  if (o.manager.size() > 128) causes.push_back(FieldTooLong("fieldManager", 128));
  if (apply && o.manager.empty())
    causes.push_back(FieldRequired("fieldManager", "is required for apply patch"));
  std::string force = call.Query("force");
  if (!force.empty()) {
    auto b = platform::core::ParseBool(force);
    // A force value that does not parse as a boolean counts as false. An explicit false is
    // accepted on other patches as well; true alone is refused there.
    o.force = b.ok() && *b;
    if (!apply && o.force)
      causes.push_back(FieldForbidden("force", "may not be specified for non-apply patch"));
  }
  if (!causes.empty()) return Invalid(options_kind + ".meta.k8s.io", "", options_kind, "", causes);
  // Apply does not get this far without a manager, so the fallback serves the other verbs.
  if (o.manager.empty()) o.manager = ManagerFromUserAgent(call.user_agent);
  o.admit = call.admit;
  return o;
}

// Compares prefixes so that parameters after the media type, such as a charset, do not matter.
bool IsYaml(const std::string& content_type) {
  return content_type.rfind("application/yaml", 0) == 0 ||
         content_type.rfind("application/apply-patch+yaml", 0) == 0;
}

// Reads a YAML body. Most bodies are JSON, which YAML reads the same way:
// those take the faster JSON reader, and YAML reads whatever that refuses
// (flow-style YAML, a repeated key, broken text), so answers and errors
// stay the YAML reader's.
Result<Json> ParseYamlBody(std::string_view body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[')) {
    auto parsed = platform::json::ParseUniqueKeys(body);
    if (parsed.ok()) return parsed;
  }
  return platform::yaml::Parse(body);
}

// Quotes at most the first 30 bytes of a body in an error message, with an ellipsis when something
// was cut.
std::string BodySummary(const std::string& body) {
  if (body.empty()) return "<empty>";
  std::string s = body.substr(0, 30);
  if (body.size() > 30) s += " ...";
  return s;
}

// ObjectMeta fields the server reads must have their Go types.
Error CheckMetaTypes(const Json& meta) {
  if (!meta.is_object()) {
    return Error::New("json: cannot unmarshal " + std::string(meta.type_name()) +
                      " into Go struct field .metadata of type v1.ObjectMeta");
  }
  auto wrong = [](const std::string& field, const Json& v, const char* go_type) {
    return Error::New("json: cannot unmarshal " + std::string(v.type_name()) +
                      " into Go struct field ObjectMeta.metadata." + field + " of type " + go_type);
  };
  for (const char* f : {"name", "generateName", "namespace", "uid", "resourceVersion",
                        "creationTimestamp", "deletionTimestamp", "selfLink"}) {
    // Null is accepted in these fields and treated by this check like a missing one; other types
    // that are not strings are errors.
    auto it = meta.find(f);
    if (it != meta.end() && !it->is_null() && !it->is_string()) return wrong(f, *it, "string");
  }
  for (const char* f : {"labels", "annotations"}) {
    auto it = meta.find(f);
    if (it == meta.end() || it->is_null()) continue;
    if (!it->is_object()) return wrong(f, *it, "map[string]string");
    for (auto& [k, v] : it->items()) {
      // Values inside the map get no such leniency: a null label or annotation value is refused.
      if (!v.is_string()) return wrong(f, v, "string");
    }
  }
  for (const char* f : {"finalizers", "ownerReferences", "managedFields"}) {
    auto it = meta.find(f);
    if (it != meta.end() && !it->is_null() && !it->is_array()) return wrong(f, *it, "[]");
  }
  if (auto it = meta.find("finalizers"); it != meta.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) return wrong("finalizers", v, "string");
    }
  }
  if (auto it = meta.find("ownerReferences"); it != meta.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (!r.is_object()) return wrong("ownerReferences", r, "v1.OwnerReference");
      for (const char* f : {"apiVersion", "kind", "name", "uid"}) {
        auto x = r.find(f);
        // Members of an owner reference may be missing here, but null is not accepted. Whether
        // they are filled in is checked later, in ValidateMeta.
        if (x != r.end() && !x->is_string())
          return wrong(std::string("ownerReferences.") + f, *x, "string");
      }
    }
  }
  if (auto it = meta.find("generation");
      it != meta.end() && !it->is_null() && !it->is_number_integer()) {
    return wrong("generation", *it, "int64");
  }
  return {};
}

// Decodes a create/update body into an object.
Result<Json> DecodeObject(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  auto fail = [&](const std::string& why) -> Error {
    return BadRequest(info.kind + " in version " + GoQuote(info.version) +
                      " cannot be handled as a " + info.kind + ": " + why);
  };
  // Parameters are cut off, so "application/json; charset=utf-8" compares equal to the plain media
  // type.
  std::string media = call.content_type.substr(0, call.content_type.find(';'));
  // Custom resources have no protobuf form.
  std::string accepted = "application/json, application/yaml";
  if (!info.custom) accepted += ", " + std::string(kProtobufMediaType);
  auto unsupported = [&] {
    return MakeError(415, "UnsupportedMediaType",
                     "the body of the request was in an unknown format - accepted media types "
                     "include: " +
                         accepted);
  };
  Result<Json> parsed = Json();
  if (media == kProtobufMediaType && !info.custom) {
    parsed = DecodeProtobufObject(call.body);
    if (!parsed.ok() && parsed.error().Is(platform::core::ErrorKind::kUnsupportedMediaType)) {
      return unsupported();
    }
    // A protobuf body that fails is answered in this branch, so the parse errors handled further
    // down come from JSON or YAML.
    if (!parsed.ok()) return fail(parsed.error().text());
  } else if (!media.empty() && media != "application/json" && media != "application/yaml") {
    return unsupported();
  }
  if (media == kProtobufMediaType) {
    // decoded above
  } else if (IsYaml(call.content_type)) {
    parsed = ParseYamlBody(call.body);
  } else {
    parsed = platform::json::Parse(call.body);
  }
  if (!parsed.ok()) {
    // An empty or blank body gets its own message, since to the client it means that no object was
    // sent rather than a malformed one.
    if (call.body.empty() || platform::core::TrimSpace(call.body).empty()) {
      return BadRequest("the object provided is unrecognized (must be of type " + info.kind +
                        "): couldn't get version/kind; json parse error: unexpected end of JSON "
                        "input (" +
                        BodySummary(call.body) + ")");
    }
    return fail(parsed.error().text());
  }
  if (!parsed->is_object())
    return fail("json: cannot unmarshal " + std::string(parsed->type_name()) +
                " into Go value of type struct");
  Json& obj = *parsed;
  for (const char* f : {"apiVersion", "kind"}) {
    if (obj.contains(f) && !obj[f].is_string() && !obj[f].is_null()) {
      return fail("json: cannot unmarshal " + std::string(obj[f].type_name()) +
                  " into Go struct field ." + f + " of type string");
    }
    // A null apiVersion or kind is treated as absent, which also lets the string reads below rely
    // on the type.
    if (obj.contains(f) && obj[f].is_null()) obj.erase(f);
  }
  std::string av = obj.value("apiVersion", "");
  // A body may leave out its version and kind and gets those of the URL, but if it names them they
  // have to match.
  if (!av.empty() && av != info.GroupVersion()) {
    return BadRequest("the API version in the data (" + av +
                      ") does not match the expected API version (" + info.GroupVersion() + ")");
  }
  std::string kind = obj.value("kind", "");
  if (!kind.empty() && kind != info.kind) {
    return BadRequest("the object provided is unrecognized (must be of type " + info.kind + "): " +
                      "object kind " + GoQuote(kind) + " does not match " + GoQuote(info.kind));
  }
  obj["apiVersion"] = info.GroupVersion();
  obj["kind"] = info.kind;
  // From here on metadata exists, so the later steps can write into it without asking.
  if (!obj.contains("metadata") || obj["metadata"].is_null()) obj["metadata"] = Json::object();
  if (Error err = CheckMetaTypes(obj["metadata"])) return fail(err.text());
  if (!obj["metadata"].is_object())
    return fail("json: cannot unmarshal into Go struct field .metadata of type v1.ObjectMeta");
  return parsed;
}

// Drops unknown fields and reports them per the fieldValidation mode.
Result<Json> ApplyFieldValidation(const ResourceInfo& info, Json obj, const WriteOptions& o,
                                  std::vector<std::string>* warnings, bool patch) {
  // Normalize yields the object without its unknown fields together with their names. The mode
  // then decides about the names: Strict refuses the request, Warn adds one warning for each, and
  // any other mode stays silent. In the last two cases the reduced object is what gets stored.
  auto decoded = Normalize(info, obj);
  if (!decoded.ok()) {
    return BadRequest(info.kind + " in version " + GoQuote(info.version) +
                      " cannot be handled as a " + info.kind + ": " + decoded.error().text());
  }
  if (!decoded->unknown_fields.empty()) {
    std::vector<std::string> texts;
    for (const auto& f : decoded->unknown_fields) texts.push_back("unknown field " + GoQuote(f));
    if (o.field_validation == "Strict") {
      std::string joined = platform::core::Join(texts, ", ");
      // The same finding is a 422 with a cause on the field "patch" for patches, but a plain bad
      // request for create and update.
      if (patch) {
        return MakeError(
            422, "Invalid",
            " \"\" is invalid: patch: Invalid value: " + GoQuote(platform::json::Dump(obj)) +
                ": strict decoding error: " + joined,
            Json{{"causes",
                  Json::array({{{"reason", "FieldValueInvalid"},
                                {"message", "Invalid value: " + GoQuote(platform::json::Dump(obj)) +
                                                ": strict decoding error: " + joined},
                                {"field", "patch"}}})}});
      }
      return BadRequest(info.kind + " in version " + GoQuote(info.version) +
                        " cannot be handled as a " + info.kind +
                        ": strict decoding error: " + joined);
    }
    if (o.field_validation == "Warn") {
      for (auto& t : texts) warnings->push_back(t);
    }
  }
  return std::move(decoded->object);
}

// Looked up by name in WriteOp::Delete, which refuses to delete these before any finalizer logic
// runs.
const std::vector<std::string> kImmortalNamespaces = {"default", "kube-system", "kube-public"};

bool HasFinalizers(const Json& obj) {
  const Json* f = MetaField(obj, "finalizers");
  return f && f->is_array() && !f->empty();
}

// Returns copies, so callers can edit the list freely and write it back with SetFinalizers. A
// missing field gives an empty list.
std::vector<std::string> Finalizers(const Json& obj) {
  std::vector<std::string> out;
  const Json* f = MetaField(obj, "finalizers");
  if (f && f->is_array()) {
    for (const auto& x : *f) {
      if (x.is_string()) out.push_back(x.get<std::string>());
    }
  }
  return out;
}

// An empty list removes the field instead of storing an empty array. Delete compares the edited
// object with the live one, and an added empty array would count as a change.
void SetFinalizers(Json& obj, const std::vector<std::string>& fins) {
  if (fins.empty()) {
    obj["metadata"].erase("finalizers");
  } else {
    obj["metadata"]["finalizers"] = fins;
  }
}

// Five characters out of an alphabet of 27 without vowels. A byte is reduced modulo 27, so 30
// picks index 3, the letter f.
std::string RandomSuffix() {
  static const char* chars = "bcdfghjklmnpqrstvwxz2456789";
  unsigned char b[5];
  RAND_bytes(b, 5);
  std::string s;
  for (unsigned char c : b) s += chars[c % 27];
  return s;
}

std::vector<std::string> ValidateNameByRule(NameRule rule, const std::string& name) {
  // The path segment check applies under each rule, and if it fails its messages are returned
  // alone, without those of the specific rule.
  std::vector<std::string> errs = ValidatePathSegmentName(name);
  if (!errs.empty()) return errs;
  switch (rule) {
    case NameRule::kSubdomain:
      return ValidateDNS1123Subdomain(name);
    case NameRule::kLabel:
      return ValidateDNS1123Label(name);
    case NameRule::kDns1035:
      return ValidateDNS1035Label(name);
    case NameRule::kPathSegment:
      return {};
  }
  return {};
}

// Metadata checks common to every kind.
std::vector<StatusCause> ValidateMeta(const ResourceInfo& info, const Json& obj, bool creating) {
  std::vector<StatusCause> causes;
  std::string name = MetaString(obj, "name");
  // The name is checked on create alone: an update has already been held to the name of the live
  // object.
  if (creating) {
    for (const auto& e : ValidateNameByRule(info.name_rule, name)) {
      causes.push_back(FieldInvalid("metadata.name", GoQuote(name), e));
    }
  }
  if (const Json* labels = MetaField(obj, "labels"); labels && labels->is_object()) {
    for (auto& [k, v] : labels->items()) {
      for (const auto& e : ValidateQualifiedName(k))
        causes.push_back(FieldInvalid("metadata.labels", GoQuote(k), e));
      // A value that is not a string is checked as an empty one.
      std::string sv = v.is_string() ? v.get<std::string>() : "";
      for (const auto& e : ValidateLabelValue(sv))
        causes.push_back(FieldInvalid("metadata.labels", GoQuote(sv), e));
    }
  }
  if (const Json* ann = MetaField(obj, "annotations"); ann && ann->is_object()) {
    size_t total = 0;
    for (auto& [k, v] : ann->items()) {
      // Annotation keys are checked in lower case, so capitals in the prefix pass, unlike in label
      // keys, which are checked as written.
      for (const auto& e : ValidateQualifiedName(platform::core::ToLower(k))) {
        causes.push_back(FieldInvalid("metadata.annotations", GoQuote(k), e));
      }
      // Counts the bytes of keys and values together over all annotations. The total may reach
      // 262144 (256 KiB) and fails from one byte more.
      total += k.size() + (v.is_string() ? v.get<std::string>().size() : 0);
    }
    if (total > 262144) causes.push_back(FieldTooLong("metadata.annotations", 262144));
  }
  auto fins = Finalizers(obj);
  bool orphan = false, fg = false;
  for (const auto& f : fins) {
    if (f == "orphan") orphan = true;
    if (f == "foregroundDeletion") fg = true;
    // These three short names are exempt from the qualified name check that other finalizers have
    // to pass.
    if (f == "orphan" || f == "foregroundDeletion" || f == "kubernetes") continue;
    for (const auto& e : ValidateQualifiedName(f))
      causes.push_back(FieldInvalid("metadata.finalizers", GoQuote(f), e));
  }
  // The two ask for opposite treatment of dependents, one to leave them and the other to delete
  // them first. Delete keeps them apart as well by dropping one when it adds the other.
  if (orphan && fg) {
    std::vector<std::string> q;
    for (const auto& f : fins) q.push_back(GoQuote(f));
    causes.push_back(FieldInvalid("metadata.finalizers",
                                  "[]string{" + platform::core::Join(q, ", ") + "}",
                                  "finalizer orphan and foregroundDeletion cannot be both set"));
  }
  if (const Json* owners = MetaField(obj, "ownerReferences"); owners && owners->is_array()) {
    int controllers = 0;
    for (const auto& o : *owners) {
      for (const char* f : {"apiVersion", "kind", "name", "uid"}) {
        if (o.value(f, "").empty()) {
          // The message says "version" although the field path in the same cause says apiVersion.
          std::string what = std::string(f) == "apiVersion" ? "version" : f;
          causes.push_back(FieldInvalid(std::string("metadata.ownerReferences.") + f, "\"\"",
                                        what + " must not be empty"));
        }
      }
      // Several owners are fine, but at most one may be marked as the controller.
      if (o.value("controller", false)) ++controllers;
    }
    if (controllers > 1) {
      causes.push_back(FieldInvalid("metadata.ownerReferences", "[]v1.OwnerReference{...}",
                                    "Only one reference can have Controller set to true"));
    }
  }
  return causes;
}

Error InvalidFor(const ResourceInfo& info, const std::string& name,
                 const std::vector<StatusCause>& causes) {
  return Invalid(info.QualifiedKind(), info.group, info.kind, name, causes);
}

// Kind-specific preparation on create.
void PrepareCreate(const ResourceInfo& info, Json& obj) {
  // Needs the final name and uid in the metadata, because namespaces and jobs copy them into
  // labels. Create therefore fills in both before calling this.
  const std::string name = MetaString(obj, "name");
  // Status sent on create is discarded for built-ins that have one. Pods are left out because
  // their status is replaced below, and CRDs because PrepareCRDCreate handles them.
  if (info.has_status && !info.custom && info.resource != "pods" &&
      info.resource != "customresourcedefinitions") {
    obj.erase("status");
  }
  if (info.custom && info.has_status) obj.erase("status");
  if (info.group.empty() && info.resource == "namespaces") {
    // This finalizer is what keeps a deleted namespace in the store: NamespaceHoldsOn stays true
    // until the finalize subresource has emptied the list.
    obj["spec"]["finalizers"] = Json::array({"kubernetes"});
    obj["status"] = Json{{"phase", "Active"}};
    obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
  }
  if (info.group.empty() && info.resource == "pods") {
    // Replaces whatever status was sent, so a new pod starts as Pending.
    obj["status"] = Json{{"phase", "Pending"}, {"qosClass", "BestEffort"}};
  }
  if (info.group == "batch" && info.resource == "jobs") {
    Json& spec = obj["spec"];
    std::string uid = MetaString(obj, "uid");
    // A selector is generated if the client neither supplied one nor set manualSelector. In the
    // other cases the selector and the template labels stay as sent.
    if (!spec.value("manualSelector", false) && !spec.contains("selector")) {
      spec["selector"] = Json{{"matchLabels", {{"batch.kubernetes.io/controller-uid", uid}}}};
      // The pod template must carry the label the selector asks for, or the job would not match
      // its own pods. The uid makes the selector specific to this job, even if another had the
      // same name before.
      Json& labels = spec["template"]["metadata"]["labels"];
      labels["batch.kubernetes.io/controller-uid"] = uid;
      labels["batch.kubernetes.io/job-name"] = name;
      labels["controller-uid"] = uid;
      labels["job-name"] = name;
    }
  }
  if (info.group == "apiextensions.k8s.io") PrepareCRDCreate(obj);
}

// The storage refuses values over 1.5 MiB, as etcd does with its default
// request limit; dry runs never reach it. Built-in objects are stored in
// protobuf, custom resources in JSON.
Error CheckStorableSize(const Json& obj) {
  constexpr size_t kMaxStoredBytes = 1536 * 1024;
  auto encoded = EncodeProtobufObject(obj);
  // An object that has no protobuf encoding is measured by its JSON text instead.
  size_t size = encoded.ok() ? encoded->size() : platform::json::Dump(obj).size();
  // The limit is 1536 * 1024 = 1572864 bytes; an object of exactly that size still passes.
  if (size > kMaxStoredBytes) {
    return InternalError("etcdserver: request is too large");
  }
  return {};
}

// A Secret's stringData is write-only: each entry is stored in data as the
// text's bytes (replacing an entry of the same key) and stringData is dropped.
void MergeSecretStringData(const ResourceInfo& info, Json& obj) {
  if (!info.group.empty() || info.resource != "secrets" || !obj.contains("stringData")) return;
  const Json& string_data = obj["stringData"];
  if (string_data.is_object()) {
    for (const auto& [key, value] : string_data.items()) {
      if (!value.is_string()) continue;
      obj["data"][key] = platform::core::Base64Encode(value.get<std::string>());
    }
  }
  obj.erase("stringData");
}

// The body of a successful delete for an object that is removed at once; the uid tells the client
// which object that was.
Json SuccessStatus(const ResourceInfo& info, const Json& obj) {
  Json d = Details(MetaString(obj, "name"), info.group, info.resource);
  d["uid"] = MetaString(obj, "uid");
  Json s = Json::object();
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = Json::object();
  s["status"] = "Success";
  s["details"] = d;
  return s;
}

}  // namespace

// Steps shared by the write verbs. Runs with the store lock held.
class WriteOp {
 public:
  // Keeps references to the cluster, the resource and its collection, so an operation has to be
  // created after the lock is taken and must not outlive it.
  WriteOp(Cluster& cl, const ResourceInfo& info)
      : cl_(cl), info_(info), c_(cl.store_.Get(info.StorageKey())) {}

  // The pointer leads into the collection and is affected by a later Put or Remove of that key.
  // Callers therefore take a tree copy with ToJson before they call Update or Delete.
  const ObjectPtr* Live(const std::string& ns, const std::string& name) {
    auto it = c_.objects.find(ObjectKey(info_.namespaced ? ns : "", name));
    return it == c_.objects.end() ? nullptr : &it->second;
  }

  // Create of a decoded object. `managed` is false when the caller (apply) already set
  // managedFields.
  Result<Json> Create(Json obj, const std::string& ns, const WriteOptions& o, bool track) {
    // The order matters: the namespace is settled first, then the name, then the fields the server
    // owns. Defaulting, admission and validation then see the completed object, and storing comes
    // last.
    Json& meta = obj["metadata"];
    if (info_.namespaced) {
      std::string body_ns = meta.value("namespace", "");
      if (!body_ns.empty() && !ns.empty() && body_ns != ns) {
        return BadRequest(
            "the namespace of the provided object does not match the namespace sent on the "
            "request");
      }
      // The namespace of the URL wins; the one in the body is used when the URL has none. If both
      // are given they have already been found equal.
      std::string eff = ns.empty() ? body_ns : ns;
      if (eff.empty())
        return InvalidFor(info_, meta.value("name", ""), {FieldRequired("metadata.namespace", "")});
      meta["namespace"] = eff;
    } else {
      meta.erase("namespace");
    }
    // A missing, null or empty resourceVersion is fine. Any other value suggests an object that
    // was read from a server, and creating from it is refused.
    if (meta.contains("resourceVersion") && !meta["resourceVersion"].is_null() &&
        meta["resourceVersion"] != "") {
      return InternalError("resourceVersion should not be set on objects to be created");
    }
    std::string name = meta.value("name", "");
    std::string generate = meta.value("generateName", "");
    std::string ns_eff = meta.value("namespace", "");
    if (Error err = cl_.CheckNamespace(
            info_, ns_eff, name.empty() ? (generate.empty() ? "Unknown" : generate) : name, true)) {
      return err;
    }
    if (name.empty()) {
      if (generate.empty()) {
        return InvalidFor(info_, "",
                          {FieldRequired("metadata.name", "name or generateName is required")});
      }
      // The prefix is checked as if it were a whole name. Its closing dash would be illegal at the
      // end of a name but is fine before a suffix, so "web-" is checked as "weba".
      std::string masked = generate;
      if (!masked.empty() && masked.back() == '-') masked.back() = 'a';
      std::vector<StatusCause> causes;
      for (const auto& e : ValidateNameByRule(info_.name_rule, masked)) {
        causes.push_back(FieldInvalid("metadata.generateName", GoQuote(generate), e));
      }
      if (!causes.empty()) return InvalidFor(info_, "", causes);
      // 58 characters plus the five of RandomSuffix stay within the 63 allowed for a DNS label;
      // longer prefixes are cut.
      std::string base = generate.substr(0, std::min<size_t>(generate.size(), 58));
      for (int attempt = 0; attempt < 8; ++attempt) {
        name = base + RandomSuffix();
        if (!Live(ns_eff, name)) break;
        // Eight names are tried. If the last one is taken as well, the client is told to retry
        // after a second.
        if (attempt == 7) {
          auto err = MakeError(409, "AlreadyExists",
                               info_.QualifiedResource() + " " + GoQuote(name) +
                                   " already exists, the server was not able to generate a unique "
                                   "name for the object",
                               Details(name, info_.group, info_.resource));
          const_cast<ApiStatus*>(err.Find<ApiStatus>())->details["retryAfterSeconds"] = 1;
          return err;
        }
      }
      meta["name"] = name;
    }
    if (const ObjectPtr* live = Live(ns_eff, name)) {
      // A key stays occupied while its object waits for finalizers, and the message tells this
      // case from an ordinary duplicate.
      if ((*live)->root()["metadata"].find("deletionTimestamp")) {
        return MakeError(409, "AlreadyExists",
                         "object is being deleted: " + info_.QualifiedResource() + " " +
                             GoQuote(name) + " already exists",
                         Details(name, info_.group, info_.resource));
      }
      return AlreadyExists(info_.QualifiedResource(), info_.group, info_.resource, name);
    }
    // The server owns these fields. Values copied from another object are removed before fresh
    // ones are set, so a client cannot choose its own uid or create an object that is already
    // being deleted.
    for (const char* f :
         {"creationTimestamp", "uid", "deletionTimestamp", "deletionGracePeriodSeconds", "selfLink",
          "resourceVersion", "generation"}) {
      meta.erase(f);
    }
    meta["uid"] = NewUID();
    meta["creationTimestamp"] = NowRFC3339();
    // Kinds that do not track a generation carry none at all, and Delete raises it only where the
    // field exists.
    if (info_.tracks_generation || info_.custom) meta["generation"] = 1;
    if (info_.custom && info_.terminating) {
      return MethodNotAllowed("create not allowed while custom resource definition is terminating",
                              Details("", info_.group, info_.resource));
    }
    // A definition is validated twice: here as it was sent, and again after preparation and
    // defaulting, so both forms have to pass.
    if (info_.group == "apiextensions.k8s.io") {
      if (Error err = ValidateCRD(obj)) return err;
    }
    PrepareCreate(info_, obj);
    // Done before defaulting, admission and validation, so those steps and the tracked fields see
    // the entries under data and not the write-only form.
    MergeSecretStringData(info_, obj);
    Default(info_, obj, Hooks());
    // Admission sees the defaulted object, before the metadata and schema checks. A null live
    // object tells it that this is a create.
    if (o.admit) {
      if (Error err = o.admit(nullptr, obj)) return err;
    }
    std::vector<StatusCause> causes = ValidateMeta(info_, obj, true);
    if (info_.custom) {
      for (auto& c : ValidateCustomResource(info_, obj)) causes.push_back(std::move(c));
    }
    if (!causes.empty()) return InvalidFor(info_, name, causes);
    if (Error err = ValidateCreate(info_, obj)) return err;
    if (info_.group == "apiextensions.k8s.io") {
      if (Error err = ValidateCRD(obj)) return err;
    }
    // Records which fields the manager set. Apply passes track as false because ServerSideApply
    // has already written managedFields.
    if (track) obj = TrackUpdate(info_, nullptr, obj, {o.manager, "", NowRFC3339()});
    // A dry run has passed the checks above but returns before a revision is used, so the object
    // comes back without a resourceVersion and written() stays false.
    if (o.dry_run) return obj;
    if (Error err = CheckStorableSize(obj)) return err;
    // The same revision goes into the object and into Put, so the stored text agrees with the
    // store's record of the write.
    uint64_t rv = cl_.store_.NextRV();
    obj["metadata"]["resourceVersion"] = std::to_string(rv);
    if (info_.group == "apiextensions.k8s.io") EstablishCRD(obj, cl_);
    NoteOwnership(obj);
    cl_.store_.Put(c_, ObjectKey(ns_eff, name), StoreObject(obj), rv);
    written_ = true;
    return obj;
  }

  // Stores `next` in place of `live` (both full objects). Server-owned fields
  // are restored from live; `track` records an Update operation.
  Result<Json> Update(const Json& live, Json next, const WriteOptions& o, const std::string& sub,
                      bool track, bool check_rv) {
    // Both are copied from the live object up front, since next is rebuilt further down and the
    // key must not depend on what the client sent.
    const std::string name = MetaString(live, "name");
    const std::string ns = MetaString(live, "namespace");
    Json& meta = next["metadata"];
    if (!meta.is_object()) meta = Json::object();
    std::string next_name = meta.value("name", "");
    if (next_name != name) {
      return BadRequest("the name of the object (" + next_name +
                        ") does not match the name on the URL (" + name + ")");
    }
    if (info_.namespaced) {
      std::string next_ns = meta.value("namespace", "");
      if (!next_ns.empty() && next_ns != ns) {
        return BadRequest(
            "the namespace of the provided object does not match the namespace sent on the "
            "request");
      }
      meta["namespace"] = ns;
    }
    std::string live_rv = MetaString(live, "resourceVersion");
    std::string next_rv = meta.contains("resourceVersion") && meta["resourceVersion"].is_string()
                              ? meta["resourceVersion"].get<std::string>()
                              : "";
    // A PUT of a custom resource has to name the version it was based on. Built-ins may leave it
    // out and then overwrite whatever is stored.
    if (check_rv) {
      if (next_rv.empty() && info_.custom) {
        return Invalid(
            info_.QualifiedResource(), info_.group, info_.resource, name,
            {FieldInvalid("metadata.resourceVersion", "0x0", "must be specified for an update")});
      }
    }
    // Applies to patches and system updates too: a version that is given must be the live one. A
    // patch normally passes, because its result carries over the version of the live object it
    // started from.
    if (!next_rv.empty() && next_rv != live_rv) {
      return Conflict(info_.QualifiedResource(), info_.group, info_.resource, name,
                      "the object has been modified; please apply your changes to the latest "
                      "version and try again");
    }
    std::string next_uid = meta.value("uid", "");
    std::string live_uid = MetaString(live, "uid");
    // A uid in the body guards against changing a different object that has since been created
    // under the same name.
    if (!next_uid.empty() && next_uid != live_uid) {
      return Conflict(info_.QualifiedResource(), info_.group, info_.resource, name,
                      "StorageError: invalid object, Code: 4, Key: " + StorageKeyPath(ns, name) +
                          ", ResourceVersion: 0, AdditionalErrorMsg: Precondition failed: UID in "
                          "precondition: " +
                          next_uid + ", UID in object meta: " + live_uid);
    }
    // Subresource writes take only their part.
    if (sub == "status") {
      // The status is copied out because the next step overwrites the whole object with the live
      // one. Changes to spec or metadata sent along with a status write are dropped that way.
      Json status = next.contains("status") ? next["status"] : Json();
      Json mf = meta.contains("managedFields") ? meta["managedFields"] : Json();
      next = live;
      if (status.is_null()) {
        next.erase("status");
      } else {
        next["status"] = status;
      }
    } else if (info_.has_status &&
               !(info_.group.empty() && info_.resource == "namespaces" && sub == "finalize")) {
      if (live.contains("status")) {
        // The reverse of the status branch: a write to the main resource keeps the live status,
        // whatever the body says.
        next["status"] = live["status"];
      } else {
        next.erase("status");
      }
    }
    if (info_.group.empty() && info_.resource == "namespaces") {
      if (sub == "finalize") {
        // Finalize takes just the finalizer list from the request and everything else from the
        // live namespace. A missing list counts as empty and releases the namespace.
        Json fins =
            next.contains("spec") ? next["spec"].value("finalizers", Json::array()) : Json::array();
        next = live;
        next["spec"]["finalizers"] = fins;
        if (fins.empty()) next["spec"].erase("finalizers");
      } else if (sub.empty()) {
        // Ordinary updates cannot drop the finalizers that the live namespace holds; that goes
        // through the finalize subresource.
        if (live.contains("spec") && live["spec"].contains("finalizers")) {
          next["spec"]["finalizers"] = live["spec"]["finalizers"];
        }
      }
      // Put back on each update, so removing or editing this label has no effect.
      next["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
    }
    // The metadata is looked up again because next may have been replaced as a whole since the
    // first reference was taken.
    Json& m = next["metadata"];
    // These fields follow the live object exactly: a changed value is reset, and one that the live
    // object lacks is removed. In particular an update can neither start nor undo a deletion.
    for (const char* f : {"uid", "creationTimestamp", "deletionTimestamp",
                          "deletionGracePeriodSeconds", "generation"}) {
      const Json* lv = MetaField(live, f);
      if (lv) {
        m[f] = *lv;
      } else {
        m.erase(f);
      }
    }
    // Carries the live version for now, so the comparison that detects an update without effect
    // does not trip over it; a real write sets a new one.
    m["resourceVersion"] = live_rv;
    // No new finalizers while being deleted.
    if (MetaField(live, "deletionTimestamp")) {
      // Finalizers may still be removed at this stage, and reordering them is fine, since just the
      // names missing from the live list are collected.
      auto old_f = Finalizers(live);
      std::vector<std::string> added;
      for (const auto& f : Finalizers(next)) {
        if (std::find(old_f.begin(), old_f.end(), f) == old_f.end()) added.push_back(GoQuote(f));
      }
      if (!added.empty()) {
        return InvalidFor(info_, name,
                          {FieldForbidden("metadata.finalizers",
                                          "no new finalizers can be added if the object is being "
                                          "deleted, found new finalizers []string{" +
                                              platform::core::Join(added, ", ") + "}")});
      }
    }
    // Defaulting must not bring back namespace finalizers that finalize removed.
    Json ns_finalizers =
        info_.group.empty() && info_.resource == "namespaces" && next.contains("spec")
            ? next["spec"].value("finalizers", Json())
            : Json();
    // Same order as in Create: stringData is folded into data before the object is defaulted,
    // checked and compared.
    MergeSecretStringData(info_, next);
    Default(info_, next, Hooks());
    if (info_.group.empty() && info_.resource == "namespaces") {
      // Puts back the list as it was before defaulting, including the case where it was missing or
      // empty.
      if (ns_finalizers.is_null() || ns_finalizers.empty()) {
        if (next.contains("spec")) next["spec"].erase("finalizers");
      } else {
        next["spec"]["finalizers"] = ns_finalizers;
      }
    }
    // Receives both the live and the next object, so it can judge what the change does and not
    // just the result.
    if (o.admit) {
      if (Error err = o.admit(&live, next)) return err;
    }
    std::vector<StatusCause> causes = ValidateMeta(info_, next, false);
    if (info_.custom) {
      for (auto& c : ValidateCustomResource(info_, next)) causes.push_back(std::move(c));
    }
    if (!causes.empty()) return InvalidFor(info_, name, causes);
    if (Error err = ValidateUpdate(info_, live, next)) return err;
    if (info_.group == "apiextensions.k8s.io") {
      if (Error err = ValidateCRD(next)) return err;
    }
    // Subresource writes leave the generation alone, and BumpsGeneration decides whether the
    // change counts. A live generation of 3 becomes 4; a live object without one is counted from 0
    // and gets 1.
    if ((info_.tracks_generation || info_.custom) && sub.empty() &&
        BumpsGeneration(info_, live, next)) {
      m["generation"] = live["metadata"].value("generation", 0) + 1;
    }
    if (track) next = TrackUpdate(info_, &live, next, {o.manager, sub, NowRFC3339()});
    // An update without effect ends here and returns the live object: no new revision, no write,
    // and therefore no wakeup of controllers. Times in managedFields are ignored, since
    // TrackUpdate was just given the current one.
    if (EqualIgnoringManagedFieldsTimes(live, next)) return live;
    // An object being deleted whose last finalizer went is removed instead.
    if (MetaField(live, "deletionTimestamp") && !HasFinalizers(next) && !NamespaceHoldsOn(next)) {
      if (o.dry_run) return next;
      // The removal records the live object as the last state, while the caller gets the updated
      // one with its finalizers gone.
      Remove(live);
      return next;
    }
    if (o.dry_run) return next;
    // Comes after the dry run and removal cases, so it applies just to objects that are about to
    // be stored.
    if (Error err = CheckStorableSize(next)) return err;
    uint64_t rv = cl_.store_.NextRV();
    next["metadata"]["resourceVersion"] = std::to_string(rv);
    if (info_.group == "apiextensions.k8s.io") EstablishCRD(next, cl_);
    NoteOwnership(next);
    cl_.store_.Put(c_, ObjectKey(ns, name), StoreObject(next), rv);
    written_ = true;
    return next;
  }

  // A removal takes a revision of its own. The last state is handed to the store with that
  // revision in its metadata, not the one of its last update. The object may have had dependents,
  // so garbage collection is requested as well.
  void Remove(const Json& live) {
    cl_.NoteGarbageCollectionWork();
    uint64_t rv = cl_.store_.NextRV();
    Json last = live;
    last["metadata"]["resourceVersion"] = std::to_string(rv);
    cl_.store_.Remove(c_, ObjectKey(MetaString(live, "namespace"), MetaString(live, "name")),
                      StoreObject(last), rv);
    written_ = true;
  }

  // DELETE of one object.
  Result<ApiResponse> Delete(const Json& live, const Json& opts, bool dry_run) {
    const std::string name = MetaString(live, "name");
    if (opts.contains("preconditions") && opts["preconditions"].is_object()) {
      const Json& p = opts["preconditions"];
      // The conflict text names CRDs by their resource and other objects by their kind.
      std::string qkind =
          info_.group == "apiextensions.k8s.io" ? info_.QualifiedResource() : info_.QualifiedKind();
      if (p.contains("uid") && p["uid"].is_string() && p["uid"] != MetaString(live, "uid")) {
        return MakeError(409, "Conflict",
                         "Operation cannot be fulfilled on " + qkind + " " + GoQuote(name) +
                             ": the UID in the precondition (" + p["uid"].get<std::string>() +
                             ") does not match the UID in record (" + MetaString(live, "uid") +
                             "). The object might have been deleted and then recreated",
                         Details(name, info_.group, info_.kind));
      }
      if (p.contains("resourceVersion") && p["resourceVersion"].is_string() &&
          p["resourceVersion"] != MetaString(live, "resourceVersion")) {
        return MakeError(409, "Conflict",
                         "Operation cannot be fulfilled on " + qkind + " " + GoQuote(name) +
                             ": the ResourceVersion in the precondition (" +
                             p["resourceVersion"].get<std::string>() +
                             ") does not match the ResourceVersion in record (" +
                             MetaString(live, "resourceVersion") +
                             "). The object might have been modified",
                         Details(name, info_.group, info_.kind));
      }
    }
    // Checked for dry runs as well, since nothing in this method has branched on them yet.
    if (info_.group.empty() && info_.resource == "namespaces" &&
        std::find(kImmortalNamespaces.begin(), kImmortalNamespaces.end(), name) !=
            kImmortalNamespaces.end()) {
      return Forbidden(
          "namespaces " + GoQuote(name) + " is forbidden: this namespace may not be deleted",
          Details(name, "", "namespaces"));
    }
    std::string policy = opts.value("propagationPolicy", "");
    bool has_orphan_flag =
        opts.contains("orphanDependents") && opts["orphanDependents"].is_boolean();
    if (!policy.empty() && policy != "Foreground" && policy != "Background" && policy != "Orphan") {
      return Invalid("DeleteOptions.meta.k8s.io", "", "DeleteOptions", "",
                     {FieldNotSupported("propagationPolicy", GoQuote(policy),
                                        {"Foreground", "Background", "Orphan", "nil"})});
    }
    // The policy and the older boolean flag express the same choice, so giving both is refused
    // even when they agree.
    if (!policy.empty() && has_orphan_flag) {
      return Invalid("DeleteOptions.meta.k8s.io", "", "DeleteOptions", "",
                     {FieldInvalid("propagationPolicy", GoQuote(policy),
                                   "orphanDependents and deletionPropagation cannot be both set")});
    }
    // Translates the older flag: true means Orphan and false means Background. From here on just
    // the policy is looked at.
    if (policy.empty() && has_orphan_flag)
      policy = opts["orphanDependents"].get<bool>() ? "Orphan" : "Background";
    // The policy is turned into finalizers on a copy. What is left in the list then decides
    // between marking the object as deleted and removing it.
    Json next = live;
    auto fins = Finalizers(next);
    auto drop = [&](const std::string& f) {
      fins.erase(std::remove(fins.begin(), fins.end(), f), fins.end());
    };
    auto ensure = [&](const std::string& f) {
      if (std::find(fins.begin(), fins.end(), f) == fins.end()) fins.push_back(f);
    };
    bool being_deleted = MetaField(live, "deletionTimestamp") != nullptr;
    // An explicit policy also replaces an earlier choice, so a second delete can switch an object
    // from orphaning to foreground deletion or back.
    if (policy == "Foreground") {
      ensure("foregroundDeletion");
      drop("orphan");
    } else if (policy == "Orphan") {
      ensure("orphan");
      drop("foregroundDeletion");
    } else if (policy == "Background") {
      drop("orphan");
      drop("foregroundDeletion");
    } else if (!being_deleted && info_.group == "batch" && info_.resource == "jobs" &&
               std::find(fins.begin(), fins.end(), "foregroundDeletion") == fins.end()) {
      // Jobs deleted without a policy leave their dependents behind, unless they already wait for
      // foreground deletion or are being deleted. Other kinds keep their finalizers as they are.
      ensure("orphan");
    }
    // Guarantees that a definition takes the marking path below and is not removed directly by
    // this method.
    if (info_.group == "apiextensions.k8s.io") ensure("customresourcecleanup.apiextensions.k8s.io");
    SetFinalizers(next, fins);
    bool is_namespace = info_.group.empty() && info_.resource == "namespaces";
    // With a finalizer left the object stays and is only marked; a namespace is marked even
    // without any in its metadata, because spec.finalizers holds it separately.
    if (!fins.empty() || is_namespace) {
      // The deletion time, the generation and the phase change once, on the first delete. A
      // repeated delete can still change the finalizers but does not restart the deletion.
      if (!being_deleted) {
        next["metadata"]["deletionTimestamp"] = NowRFC3339();
        next["metadata"]["deletionGracePeriodSeconds"] = 0;
        if (next["metadata"].contains("generation")) {
          next["metadata"]["generation"] = next["metadata"]["generation"].get<int64_t>() + 1;
        }
        if (is_namespace) next["status"]["phase"] = "Terminating";
        if (info_.group == "apiextensions.k8s.io") MarkCRDTerminating(next);
      }
      ApiResponse r;
      // A repeated delete that changes nothing answers with the live object and uses no revision.
      if (next == live) {
        r.body = live;
        return r;
      }
      if (!dry_run) {
        uint64_t rv = cl_.store_.NextRV();
        next["metadata"]["resourceVersion"] = std::to_string(rv);
        NoteOwnership(next);
        cl_.store_.Put(c_, ObjectKey(MetaString(live, "namespace"), name), StoreObject(next), rv);
        written_ = true;
      }
      r.body = next;
      return r;
    }
    // Without finalizers the object goes at once, and a dry run gives the same answer without
    // removing it.
    if (!dry_run) Remove(live);
    ApiResponse r;
    // A deleted pod is returned as the object itself, other kinds as a Status. An object that was
    // merely marked has already been returned above.
    if (info_.group.empty() && info_.resource == "pods") {
      r.body = live;
    } else {
      r.body = SuccessStatus(info_, live);
    }
    return r;
  }

  // Tells the verb whether AfterWrite is due. It stays false after a dry run, an error before
  // storing or an update without effect.
  bool written() const { return written_; }

 private:
  // Objects with owners or in deletion may need the garbage collector. The flag is raised before
  // the object is stored, while the lock still keeps others from reading the store.
  void NoteOwnership(const Json& obj) {
    if (MetaField(obj, "ownerReferences") || MetaField(obj, "deletionTimestamp"))
      cl_.NoteGarbageCollectionWork();
  }

  // Used for the text of the uid conflict, not for lookups. A custom resource includes its group,
  // as in "/registry/example.com/widgets/dev/a"; a built-in does not, as in
  // "/registry/pods/dev/a".
  std::string StorageKeyPath(const std::string& ns, const std::string& name) const {
    std::string prefix = info_.custom ? "/registry/" + info_.group + "/" + info_.resource + "/"
                                      : "/registry/" + info_.resource + "/";
    return prefix + (ns.empty() ? "" : ns + "/") + name;
  }

  // A namespace stays while spec.finalizers still lists something.
  bool NamespaceHoldsOn(const Json& obj) const {
    if (!(info_.group.empty() && info_.resource == "namespaces")) return false;
    return obj.contains("spec") && obj["spec"].contains("finalizers") &&
           !obj["spec"]["finalizers"].empty();
  }

  // The hooks capture this operation, so they must be used before it ends and with the lock held,
  // because they read the store's revision.
  DefaultingHooks Hooks() {
    DefaultingHooks h;
    h.allocate_cluster_ip = [this] { return AllocateClusterIP(); };
    // Maps the current revision into 30000 to 32767: revision 3000 leaves 232 after division by
    // 2768 and gives port 30232.
    h.allocate_node_port = [this] { return 30000 + static_cast<int>(cl_.store_.rv() % 2768); };
    return h;
  }

  std::string AllocateClusterIP() {
    uint64_t n = cl_.store_.rv();
    return "10.96." + std::to_string((n / 250) % 250) + "." + std::to_string(n % 250 + 2);
  }

  Cluster& cl_;
  const ResourceInfo& info_;
  Collection& c_;
  bool written_ = false;
};

// Expects the store lock to be held. The name serves the error text alone. Cluster-scoped
// resources and an empty namespace pass unchecked.
Error Cluster::CheckNamespace(const ResourceInfo& info, const std::string& ns,
                              const std::string& name, bool creating) {
  if (!info.namespaced || ns.empty()) return {};
  auto& nss = store_.Get("/namespaces");
  auto it = nss.objects.find(ns);
  if (it == nss.objects.end()) {
    return MakeError(404, "NotFound", "namespaces " + GoQuote(ns) + " not found",
                     Details(ns, "", "namespaces"));
  }
  // A namespace on its way out refuses new objects, or its contents could grow while they are
  // being cleared. With creating false just its existence is checked.
  if (creating && it->second->root()["metadata"].find("deletionTimestamp")) {
    Json d = Details(name, info.group, info.resource);
    d["causes"] = Json::array({{{"reason", "NamespaceTerminating"},
                                {"message", "namespace " + ns + " is being terminated"},
                                {"field", "metadata.namespace"}}});
    return Forbidden(info.QualifiedResource() + " " + GoQuote(name) +
                         " is forbidden: unable to create new content in namespace " + ns +
                         " because it is being terminated",
                     d);
  }
  return {};
}

// Reading and checking the body needs no store state, so it happens before the lock is taken and a
// large or broken body does not hold up other requests.
Result<ApiResponse> Cluster::Create(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  auto o = ParseWriteOptions(call, "CreateOptions", false);
  if (!o.ok()) return o.error();
  auto obj = DecodeObject(call);
  if (!obj.ok()) return obj.error();
  ApiResponse r;
  auto normalized = ApplyFieldValidation(info, std::move(*obj), *o, &r.warnings, false);
  if (!normalized.ok()) return normalized.error();
  Result<Json> created = Json();
  bool wrote = false;
  {
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    created = op.Create(std::move(*normalized), call.ns, *o, true);
    // Read while the operation still exists, because AfterWrite runs outside this block.
    wrote = op.written();
  }
  if (!created.ok()) return created.error();
  // Called after the lock is released, so the write hook does not run with the store locked. Dry
  // runs skip it.
  if (wrote) AfterWrite(info);
  r.code = 201;
  r.body = std::move(*created);
  return r;
}

void Cluster::AfterWrite(const ResourceInfo& info) {
  // The registry is refreshed before the controllers are woken, so they find new kinds already
  // served.
  if (info.group == "apiextensions.k8s.io") RefreshCustomResources();
  NotifyWrite();
}

// Follows Create up to the lock and then decides between replacing the live object and creating a
// missing one.
Result<ApiResponse> Cluster::Update(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  auto o = ParseWriteOptions(call, "UpdateOptions", false);
  if (!o.ok()) return o.error();
  auto obj = DecodeObject(call);
  if (!obj.ok()) return obj.error();
  ApiResponse r;
  auto normalized = ApplyFieldValidation(info, std::move(*obj), *o, &r.warnings, false);
  if (!normalized.ok()) return normalized.error();
  Json& next = *normalized;
  std::string body_name = next["metadata"].value("name", "");
  // A body without a name takes the one from the URL. The check below then fails just for a body
  // that names a different object.
  if (body_name.empty()) next["metadata"]["name"] = call.name;
  if (next["metadata"].value("name", "") != call.name) {
    return BadRequest("the name of the object (" + body_name +
                      ") does not match the name on the URL (" + call.name + ")");
  }
  Result<Json> result = Json();
  bool wrote = false;
  {
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    const ObjectPtr* live = op.Live(call.ns, call.name);
    if (!live) {
      // A PUT to a missing name creates built-in objects. Custom resources and subresources answer
      // not found instead.
      if (info.custom || !call.subresource.empty()) {
        return NotFound(info.QualifiedResource(), info.group, info.resource, call.name);
      }
      result = op.Create(std::move(next), call.ns, *o, true);
      r.code = 201;
    } else {
      // A separate copy is needed: Update reads the live object until the end, after the store may
      // already have replaced it.
      Json keep = (*live)->ToJson();
      // The two flags ask for the managed fields to be recorded and for a resourceVersion on
      // custom resources.
      result = op.Update(keep, std::move(next), *o, call.subresource, true, true);
    }
    wrote = op.written();
  }
  if (!result.ok()) return result.error();
  if (wrote) AfterWrite(info);
  r.body = std::move(*result);
  return r;
}

// Handles four formats that share the lock, the answer and the final Update. Apply may also create
// an object, while the other three need an existing one and compute the next object from it.
Result<ApiResponse> Cluster::Patch(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  std::string ct = call.content_type.substr(0, call.content_type.find(';'));
  bool apply = ct == "application/apply-patch+yaml";
  auto o = ParseWriteOptions(call, "PatchOptions", apply);
  if (!o.ok()) return o.error();
  std::vector<std::string> accepted = {"application/json-patch+json",
                                       "application/merge-patch+json"};
  // Strategic merge relies on type knowledge of built-in kinds, so it is not offered for custom
  // resources.
  if (!info.custom) accepted.push_back("application/strategic-merge-patch+json");
  accepted.push_back("application/apply-patch+yaml");
  if (std::find(accepted.begin(), accepted.end(), ct) == accepted.end()) {
    return MakeError(
        415, "UnsupportedMediaType",
        "the body of the request was in an unknown format - accepted media types include: " +
            platform::core::Join(accepted, ", "));
  }
  Result<Json> patch = Json();
  if (apply) {
    patch = ParseYamlBody(call.body);
    if (!patch.ok()) return BadRequest("error decoding YAML: " + patch.error().text());
  } else {
    patch = platform::json::Parse(call.body);
    if (!patch.ok()) {
      if (ct == "application/json-patch+json") return BadRequest(patch.error().text());
      return BadRequest("error decoding patch: " + patch.error().text());
    }
  }
  ApiResponse r;
  Result<Json> result = Json();
  bool wrote = false;
  {
    // Held from reading the live object until the result is stored. The patch therefore cannot be
    // based on a stale version, and no retry loop is needed.
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    const ObjectPtr* livep = op.Live(call.ns, call.name);
    // The live object as a tree: apply and patches compute the next one from it.
    std::shared_ptr<const Json> live =
        livep ? std::make_shared<const Json>((*livep)->ToJson()) : nullptr;
    if (apply) {
      if (!patch->is_object()) return BadRequest("error decoding YAML: object expected");
      Json& cfg = *patch;
      std::string av = JsonString(cfg, "apiVersion");
      std::string kind = JsonString(cfg, "kind");
      // Unlike a create body, an apply configuration has to state both its version and its kind;
      // leaving one out fails here.
      if (av != info.GroupVersion() || kind != info.kind) {
        return BadRequest("invalid object type: " +
                          platform::kube::GroupVersionKind::FromAPIVersionKind(av, kind).String());
      }
      if (!cfg.contains("metadata") || cfg["metadata"].is_null()) cfg["metadata"] = Json::object();
      if (Error err = CheckMetaTypes(cfg["metadata"]))
        return BadRequest("error decoding YAML: " + err.text());
      std::string cfg_name = cfg["metadata"].value("name", "");
      if (cfg_name.empty())
        cfg["metadata"]["name"] = call.name;
      else if (cfg_name != call.name) {
        return BadRequest("the name of the object (" + cfg_name +
                          ") does not match the name on the URL (" + call.name + ")");
      }
      if (info.namespaced) {
        std::string cfg_ns = cfg["metadata"].value("namespace", "");
        if (!cfg_ns.empty() && cfg_ns != call.ns) {
          return BadRequest(
              "the namespace of the provided object does not match the namespace sent on the "
              "request");
        }
      }
      if (live) {
        std::string cfg_rv = cfg["metadata"].value("resourceVersion", "");
        // A resourceVersion in the configuration is optional, but if given it makes the apply
        // conditional on that version.
        if (!cfg_rv.empty() && cfg_rv != MetaString(*live, "resourceVersion")) {
          return Conflict(info.QualifiedResource(), info.group, info.resource, call.name,
                          "the object has been modified; please apply your changes to the latest "
                          "version and try again");
        }
      } else {
        // A subresource cannot be applied to an object that does not exist; on the main resource
        // apply goes on to create it.
        if (!call.subresource.empty())
          return NotFound(info.QualifiedResource(), info.group, info.resource, call.name);
        if (Error err = CheckNamespace(info, call.ns, call.name, true)) return err;
      }
      // Passes no allocation hooks, so computing the merge does not hand out cluster addresses or
      // node ports. Create and Update run defaulting again with them.
      auto defaulter = [&info](Json& obj) { Default(info, obj, {}); };
      auto applied = ServerSideApply(
          info, live.get(), cfg, {o->manager, call.subresource, NowRFC3339()}, o->force, defaulter);
      if (!applied.ok()) return applied.error();
      if (applied->created) {
        // Tracking is off here and in the update below, because the merged object already has the
        // managedFields that apply computed. Recording an update on top would add the same change
        // a second time.
        result = op.Create(std::move(applied->object), call.ns, *o, false);
        r.code = 201;
      } else if (!applied->changed) {
        // Nothing is handed to the operation, so written() stays false and the object keeps its
        // resourceVersion.
        result = *live;
      } else {
        result = op.Update(*live, std::move(applied->object), *o, call.subresource, false, false);
      }
    } else {
      if (!live) return NotFound(info.QualifiedResource(), info.group, info.resource, call.name);
      Result<Json> patched = Json();
      if (ct == "application/json-patch+json") {
        if (!patch->is_array())
          return BadRequest("json: cannot unmarshal object into Go value of type jsonpatch.Patch");
        // The limit is inclusive: 10000 operations pass and 10001 are refused. It is checked
        // before any of them is applied.
        if (patch->size() > 10000) {
          return MakeError(413, "RequestEntityTooLarge",
                           "Request entity too large: The allowed maximum operations in a JSON "
                           "patch is 10000, got " +
                               std::to_string(patch->size()));
        }
        patched = platform::json::ApplyJsonPatch(*live, *patch);
        if (!patched.ok()) {
          return MakeError(422, "Invalid",
                           "the server rejected our request due to an error in our request",
                           Json::object());
        }
      } else if (ct == "application/merge-patch+json") {
        if (!patch->is_object())
          return BadRequest("error decoding patch: json: cannot unmarshal into object");
        patched = platform::json::ApplyMergePatch(*live, *patch);
      } else {
        if (!patch->is_object()) return BadRequest("invalid JSON document");
        patched = StrategicMergePatch(info, *live, *patch);
        if (!patched.ok()) return patched.error();
      }
      // A JSON patch can replace the document's root, so the result is not certain to be an
      // object.
      if (!patched->is_object()) return BadRequest("invalid JSON document");
      if (patched->contains("metadata")) {
        // The patched metadata is checked again because the steps after this read its fields as
        // strings.
        if (Error err = CheckMetaTypes((*patched)["metadata"])) {
          return MakeError(422, "Invalid",
                           " \"\" is invalid: patch: Invalid value: \"...\": " + err.text(),
                           Json::object());
        }
      }
      // Validates the whole patched object rather than the patch, so the warnings cover what the
      // result contains. The last argument selects the error form for patches.
      auto normalized = ApplyFieldValidation(info, std::move(*patched), *o, &r.warnings, true);
      if (!normalized.ok()) return normalized.error();
      Json next = std::move(*normalized);
      // A patch cannot change what the object is: both fields are set back to the served values
      // without an error.
      next["apiVersion"] = info.GroupVersion();
      next["kind"] = info.kind;
      if (!next.contains("metadata") || !next["metadata"].is_object())
        next["metadata"] = Json::object();
      // A changed uid is reported as an invalid field here; left to Update it would be a conflict.
      // A patch that removes the uid passes, and Update restores it from the live object.
      if (next["metadata"].value("uid", "") != MetaString(*live, "uid") &&
          !next["metadata"].value("uid", "").empty()) {
        return Invalid(info.QualifiedKind(), info.group, info.kind, call.name,
                       {FieldInvalid("metadata.uid", GoQuote(next["metadata"].value("uid", "")),
                                     "field is immutable")});
      }
      result = op.Update(*live, std::move(next), *o, call.subresource, true, false);
    }
    wrote = op.written();
  }
  if (!result.ok()) return result.error();
  if (wrote) AfterWrite(info);
  r.body = std::move(*result);
  return r;
}

namespace {

// A body that is not blank takes precedence, and the query parameters for propagation and grace
// period are then not read. Dry run is the exception: its values are gathered from both places.
Result<Json> DeleteOptionsOf(const ApiCall& call, bool* dry_run) {
  Json opts = Json::object();
  if (!platform::core::TrimSpace(call.body).empty()) {
    auto parsed = call.content_type.rfind(kProtobufMediaType, 0) == 0
                      ? DecodeProtobufObject(call.body)
                      : platform::json::Parse(call.body);
    if (!parsed.ok() || !parsed->is_object()) {
      return BadRequest("the object provided is unrecognized (must be of type DeleteOptions): " +
                        (parsed.ok() ? std::string("not an object") : parsed.error().text()));
    }
    opts = *parsed;
  } else {
    if (call.HasQuery("propagationPolicy"))
      opts["propagationPolicy"] = call.Query("propagationPolicy");
    if (call.HasQuery("orphanDependents")) {
      auto b = platform::core::ParseBool(call.Query("orphanDependents"));
      // A boolean that does not parse is ignored, whereas a grace period that does not parse is an
      // error.
      if (b.ok()) opts["orphanDependents"] = *b;
    }
    if (call.HasQuery("gracePeriodSeconds")) {
      auto grace = ParseIntParameter(call.Query("gracePeriodSeconds"));
      if (!grace.ok()) return grace.error();
      opts["gracePeriodSeconds"] = *grace;
    }
  }
  std::vector<std::string> dry;
  if (opts.contains("dryRun") && opts["dryRun"].is_array()) {
    // Entries that are not strings are kept as their JSON text, which fails the check for All
    // below instead of vanishing.
    for (const auto& d : opts["dryRun"])
      dry.push_back(d.is_string() ? d.get<std::string>() : d.dump());
  }
  auto range = call.query.equal_range("dryRun");
  for (auto it = range.first; it != range.second; ++it) dry.push_back(it->second);
  *dry_run = false;
  if (!dry.empty()) {
    for (const auto& d : dry) {
      // Each value has to be All; repeats are accepted here. On another value the message lists
      // all of them, not just the wrong one.
      if (d != "All") {
        std::vector<std::string> q;
        for (const auto& v : dry) q.push_back(GoQuote(v));
        return Invalid("DeleteOptions.meta.k8s.io", "", "DeleteOptions", "",
                       {FieldNotSupported(
                           "dryRun", "[]string{" + platform::core::Join(q, ", ") + "}", {"All"})});
      }
    }
    *dry_run = true;
  }
  return opts;
}

}  // namespace

// The lookup and the deletion happen under one lock, so the preconditions are judged against the
// very object that is removed.
Result<ApiResponse> Cluster::Delete(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  bool dry_run = false;
  auto opts = DeleteOptionsOf(call, &dry_run);
  if (!opts.ok()) return opts.error();
  Result<ApiResponse> result = ApiResponse{};
  bool wrote = false;
  {
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    const ObjectPtr* live = op.Live(call.ns, call.name);
    if (!live) return NotFound(info.QualifiedResource(), info.group, info.resource, call.name);
    Json keep = (*live)->ToJson();
    result = op.Delete(keep, *opts, dry_run);
    wrote = op.written();
  }
  if (wrote) AfterWrite(info);
  return result;
}

// Lists first and then deletes what was listed. The answer is the list as it was read, not the
// state after the deletions.
Result<ApiResponse> Cluster::DeleteCollection(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  if (!info.HasVerb("deletecollection")) {
    return MethodNotAllowed("the server does not allow this method on the requested resource",
                            Json::object());
  }
  bool dry_run = false;
  auto opts = DeleteOptionsOf(call, &dry_run);
  if (!opts.ok()) return opts.error();
  // The copy carries the query, so label and field selectors narrow what is deleted, and a limit
  // restricts it to one page.
  ApiCall list_call = call;
  auto listed = List(list_call);
  if (!listed.ok()) return listed.error();
  bool wrote = false;
  {
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    for (const auto& item : listed->Tree()["items"]) {
      // The list was read under an earlier lock, so each object is looked up again. Tree has
      // turned the list's text into a tree by now, and the response is returned in that form.
      const ObjectPtr* live = op.Live(MetaString(item, "namespace"), MetaString(item, "name"));
      // Objects that disappeared between the two locks count as done.
      if (!live) continue;
      Json keep = (*live)->ToJson();
      auto r = op.Delete(keep, *opts, dry_run);
      if (!r.ok()) return r.error();
    }
    wrote = op.written();
  }
  if (wrote) AfterWrite(info);
  return listed;
}

Result<Json> Cluster::SystemCreate(const ResourceInfo& info, Json obj, const std::string& manager) {
  // The remaining defaults mean a real write without an admission check. Defaulting and validation
  // in WriteOp still apply to objects from controllers.
  WriteOptions o;
  o.manager = manager;
  Result<Json> r = Json();
  bool wrote = false;
  {
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    r = op.Create(std::move(obj), MetaString(obj, "namespace"), o, true);
    wrote = op.written();
  }
  if (wrote) AfterWrite(info);
  return r;
}

Result<Json> Cluster::SystemUpdate(const ResourceInfo& info, Json obj, const std::string& manager,
                                   const std::string& subresource) {
  // As in SystemCreate there is no dry run and no admission; a missing object is an error here and
  // is not created.
  WriteOptions o;
  o.manager = manager;
  Result<Json> r = Json();
  bool wrote = false;
  {
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    const ObjectPtr* live = op.Live(MetaString(obj, "namespace"), MetaString(obj, "name"));
    if (!live)
      return NotFound(info.QualifiedResource(), info.group, info.resource, MetaString(obj, "name"));
    Json keep = (*live)->ToJson();
    // The object need not carry a resourceVersion, but a controller that passes back an outdated
    // one gets a conflict and has to read again.
    r = op.Update(keep, std::move(obj), o, subresource, true, false);
    wrote = op.written();
  }
  if (wrote) AfterWrite(info);
  return r;
}

// Runs the same deletion as the verb, so finalizers and the protected namespaces count for
// controllers too. Success can mean that the object was merely marked.
Error Cluster::SystemDelete(const ResourceInfo& info, const std::string& ns,
                            const std::string& name, const std::string& propagation) {
  Result<ApiResponse> r = ApiResponse{};
  bool wrote = false;
  {
    std::lock_guard lock(store_.mu());
    WriteOp op(*this, info);
    const ObjectPtr* live = op.Live(ns, name);
    // An object that is already gone counts as success, so controllers can repeat a delete without
    // special handling.
    if (!live) return {};
    Json keep = (*live)->ToJson();
    Json opts = Json::object();
    // An empty propagation leaves the choice to the kind's default in WriteOp::Delete, which for
    // jobs means orphaning.
    if (!propagation.empty()) opts["propagationPolicy"] = propagation;
    r = op.Delete(keep, opts, false);
    wrote = op.written();
  }
  if (wrote) AfterWrite(info);
  return r.ok() ? Error() : r.error();
}

}  // namespace devcluster
