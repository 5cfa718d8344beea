/*
 * Answers HTTP requests in the manner of a Kubernetes API server, using a Cluster for the data. A
 * resource request passes through authentication, impersonation, path routing, authorization and
 * fault injection, in that order, and then becomes a cluster call or a watch. Serve surrounds this
 * with a writer that logs before it sends, and turns exceptions into a 500, while Handle does the
 * routing. Both work on one Outcome per request, which supplies the user and status for the log
 * line. Responder builds nearly all answers and picks JSON, YAML, protobuf or plain text. Fault
 * rules and the log file are shared by requests, each behind its own mutex.
 */
#include "devcluster/http_api.h"

#include <openssl/sha.h>

#include <chrono>
#include <optional>
#include <thread>

#include "devcluster/api_error.h"
#include "devcluster/discovery.h"
#include "devcluster/protobuf.h"
#include "devcluster/selectors.h"
#include "devcluster/watch.h"
#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace devcluster {

namespace hs = platform::http::server;

namespace {

// Constants, not looked up: each answer that carries the flow-control headers has this same pair,
// whoever asks.
constexpr const char* kFlowSchemaUID = "2a3a3b8c-5c7e-4d1f-9a61-7f0d2c1e9b10";
constexpr const char* kPriorityLevelUID = "6f1c2d3e-8b4a-4c5d-9e7f-0a1b2c3d4e5f";

// The path split into the parts a resource request names.
struct RouteInfo {
  bool resource = false;
  // An empty group is the core group under /api; /apis/apps/v1 gives group "apps" and version
  // "v1".
  std::string group, version;
  // /api/v1/namespaces/dev/pods/web/log gives ns "dev", resource_name "pods", name "web" and
  // subresource "log". Parts the path lacks stay empty, and later checks rely on that.
  std::string ns, resource_name, name, subresource;
  // Set by a "watch" segment after the version, as in /api/v1/watch/pods; VerbFor then treats a
  // GET as a watch without any query parameter.
  bool legacy_watch = false;
  bool group_version_served = false;
};

// Splits before decoding, so an encoded slash stays inside its segment: /api/a%2Fb gives "api" and
// "a/b". Empty pieces are dropped, which makes /api/ and //api equal to /api.
Result<std::vector<std::string>> PathSegments(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& raw : platform::core::Split(path, "/")) {
    if (raw.empty()) continue;
    std::string seg = hs::PercentDecode(raw);
    out.push_back(seg);
  }
  return out;
}

// JSON wins wherever it stands in the header: "application/yaml, application/json" is answered in
// JSON.
bool WantsYaml(std::string_view accept) {
  return accept.find("application/yaml") != std::string_view::npos &&
         accept.find("application/json") == std::string_view::npos;
}

// True when some Accept clause asks for apidiscovery.k8s.io/v2 aggregated discovery.
bool WantsAggregatedDiscovery(std::string_view accept) {
  for (const auto& clause : platform::core::Split(accept, ",")) {
    // The flags start afresh for each clause, so the three parameters must stand together in one
    // clause, in any order. The version is compared whole: v=v2beta1 does not match.
    bool as = false, g = false, v = false;
    for (const auto& raw : platform::core::Split(clause, ";")) {
      std::string_view p = platform::core::TrimSpace(raw);
      as = as || p == "as=APIGroupDiscoveryList";
      g = g || p == "g=apidiscovery.k8s.io";
      v = v || p == "v=v2";
    }
    if (as && g && v) return true;
  }
  return false;
}

// True when the first Accept clause the resource endpoints can answer asks for
// protobuf (transforms such as Table are only served as JSON).
bool WantsProtobuf(std::string_view accept) {
  // Clauses are tried in the order written; q weights are not considered.
  for (const auto& clause : platform::core::Split(accept, ",")) {
    auto params = platform::core::Split(clause, ";");
    std::string_view media = platform::core::TrimSpace(params[0]);
    bool transform = false;
    for (size_t i = 1; i < params.size(); ++i) {
      // Finding "as=" at position 0 means the parameter starts with it, whatever kind it names.
      transform = transform || platform::core::TrimSpace(params[i]).rfind("as=", 0) == 0;
    }
    // A protobuf clause with a transform is passed over rather than refused, so the next clause
    // decides. Protobuf with as=Table followed by application/json therefore ends in JSON.
    if (media == kProtobufMediaType) {
      if (!transform) return true;
      continue;
    }
    // A type served as something other than protobuf comes first, so it settles the matter.
    // Unknown media types fall through to the next clause.
    if (media == "application/json" || media == "application/yaml" || media == "*/*" ||
        media == "application/*") {
      return false;
    }
  }
  return false;
}

// A plain substring test, so the group and version asked for with the Table play no part. Handle
// applies it to get and list only.
bool WantsTable(std::string_view accept) {
  return accept.find("as=Table") != std::string_view::npos;
}

// An explicit pretty parameter beats the User-Agent guess in both directions: curl with
// pretty=false gets compact output, and any value other than "true" or "1" counts as off.
bool WantsPretty(const hs::Request& req, const std::multimap<std::string, std::string>& q) {
  auto it = q.find("pretty");
  if (it != q.end()) return it->second == "true" || it->second == "1";
  std::string_view ua = req.Header("User-Agent");
  return ua.rfind("curl", 0) == 0 || ua.rfind("Wget", 0) == 0 || ua.rfind("Mozilla/5.0", 0) == 0;
}

// Builds a Warning header value with code 299 and "-" as the agent. Quotes and backslashes are
// escaped to keep the quoted text in one piece: a"b becomes 299 - "a\"b".
std::string QuoteWarning(const std::string& w) {
  std::string out = "299 - \"";
  for (char c : w) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Upper-case hex SHA-512 of a document, the discovery ETag.
std::string EtagOf(const std::string& body) {
  unsigned char d[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : d) {
    // High four bits first, then the low four: byte 0xAF gives "AF". The 64 digest bytes make 128
    // characters.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

// What the log line needs to know about a request. Handle fills it step by step, so a request
// refused at authentication is logged with an empty user.
struct HttpApi::Outcome {
  int status = 0;
  std::string user;
  std::string impersonated;
  // Keeps a request to one log line: set at the first answer, and checked again at the end of
  // Serve.
  bool logged = false;
};

// Rules are kept in the order added, and that order matters because Take uses the first one that
// matches.
void Faults::Add(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

// Drops the delay along with the rules, so one call ends both kinds of slowdown and failure.
void Faults::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  delay_ms_ = 0;
}

// Finds the first rule that fits and charges one use to it, all under the lock, so two requests
// cannot both spend the same last use. Later rules that also fit are left untouched.
std::optional<FaultRule> Faults::Take(const std::string& resource, const std::string& verb,
                                      bool dry_run) {
  std::lock_guard lock(mu_);
  static const std::vector<std::string> kWrites = {"create", "update", "patch", "delete",
                                                   "deletecollection"};
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    bool res_ok = it->resource == "*" || it->resource == resource;
    // A rule's verb is "*", an exact verb, or "write", which stands for the five verbs in kWrites.
    bool verb_ok =
        it->verb == "*" || it->verb == verb ||
        (it->verb == "write" && std::find(kWrites.begin(), kWrites.end(), verb) != kWrites.end());
    // The rule holds text, so the flag is turned into "true" or "false" to compare; "*" accepts
    // both.
    bool dry_run_ok = it->dry_run == "*" || it->dry_run == (dry_run ? "true" : "false");
    if (!res_ok || !verb_ok || !dry_run_ok) continue;
    // Copied before the count goes down, since erase would leave the iterator invalid. With a
    // count of 2 the first match leaves 1 and the second reaches 0 and removes the rule.
    FaultRule r = *it;
    if (--it->remaining <= 0) rules_.erase(it);
    return r;
  }
  return std::nullopt;
}

// "count" reports the uses still left, not the number the rule began with.
Json Faults::ToJson() {
  std::lock_guard lock(mu_);
  Json rules = Json::array();
  for (const auto& r : rules_) {
    rules.push_back({{"resource", r.resource},
                     {"verb", r.verb},
                     {"code", r.code},
                     {"count", r.remaining},
                     {"dryRun", r.dry_run}});
  }
  return Json{{"rules", rules}, {"delayMillis", delay_ms_.load()}};
}

// Reads a rule such as "resource=pods,verb=create,code=503,count=2". Keys may come in any order, a
// repeated key takes its last value, and without resource and verb the rule covers writes to any
// resource.
Result<FaultRule> ParseFaultRule(const std::string& text) {
  FaultRule r;
  r.resource = "*";
  r.verb = "write";
  for (const auto& part : platform::core::Split(text, ",")) {
    // Cut at the first '=', so a value may itself contain one.
    auto eq = part.find('=');
    if (eq == std::string::npos)
      return Error::New("invalid fault " + platform::core::Quote(part) + ": want key=value");
    std::string k = part.substr(0, eq), v = part.substr(eq + 1);
    // std::stoi throws on text without a leading number and on values too large for an int; the
    // catch below turns both into an ordinary error.
    try {
      if (k == "resource")
        r.resource = v;
      else if (k == "verb")
        r.verb = v;
      else if (k == "code")
        r.code = std::stoi(v);
      else if (k == "count")
        r.remaining = std::stoi(v);
      else if (k == "dryRun")
        r.dry_run = v;
      else
        return Error::New("invalid fault key " + platform::core::Quote(k));
    } catch (...) {
      return Error::New("invalid fault value " + platform::core::Quote(v));
    }
  }
  // The same list is checked for rules posted to /devcluster/faults, and Handle's switch answers
  // these codes. A new code has to be added in all three places.
  if (r.code != 409 && r.code != 429 && r.code != 500 && r.code != 503) {
    return Error::New("fault code must be one of 409, 429, 500, 503");
  }
  // Take compares this field as text, so any other spelling would make a rule that never matches.
  if (r.dry_run != "*" && r.dry_run != "true" && r.dry_run != "false") {
    return Error::New("fault dryRun must be one of *, true, false");
  }
  return r;
}

HttpApi::HttpApi(Cluster& cluster, HttpApiOptions options)
    : cluster_(cluster), options_(std::move(options)), authz_(cluster) {}

namespace {

// Writes the request's log line just before its answer leaves, so a client
// that has its answer always finds the line already in the log.
class LoggingWriter : public hs::ResponseWriter {
 public:
  // Keeps only a reference to the inner writer, which must outlive this object.
  LoggingWriter(hs::ResponseWriter& inner, std::function<void(int)> log)
      : inner_(inner), log_(std::move(log)) {}
  Error Send(const hs::Response& r) override {
    log_(r.status);
    return inner_.Send(r);
  }
  // A stream is logged when it starts, so the line for a long watch appears at once and not when
  // the watch ends. The chunks that follow log nothing.
  Error StartStream(int status, const hs::Headers& headers) override {
    log_(status);
    return inner_.StartStream(status, headers);
  }
  Error WriteChunk(std::string_view data) override { return inner_.WriteChunk(data); }
  bool Done() const override { return inner_.Done(); }
  std::stop_token DoneToken() const override { return inner_.DoneToken(); }

 private:
  hs::ResponseWriter& inner_;
  std::function<void(int)> log_;
};

}  // namespace

// Runs Handle with logging and a last catch around it. The Outcome lives here because the log
// callback and Handle's Responder both write to it, and it must still be readable after Handle
// returns.
void HttpApi::Serve(hs::Request& req, hs::ResponseWriter& inner) {
  Outcome out;
  // Called with the status about to be sent. A second answer would still update the status but add
  // no second line.
  LoggingWriter w(inner, [&](int status) {
    out.status = status;
    if (!out.logged) LogRequest(req, out);
    out.logged = true;
  });
  auto start = std::chrono::steady_clock::now();
  // The delay comes before authentication and routing, so it slows all requests alike, including
  // those to /devcluster/faults that would remove it.
  if (auto d = faults_.delay(); d.count() > 0) std::this_thread::sleep_for(d);
  try {
    Handle(req, w, out);
  } catch (const std::exception& e) {
    // Content of unexpected JSON types can surface as library exceptions;
    // they end here as a 500 rather than a lost connection.
    ApiStatus s;
    // Built by hand because the Responder exists only inside Handle; this answer is therefore
    // compact JSON without the flow-control headers, whatever the client accepts.
    s.code = 500;
    s.reason = "InternalError";
    s.message = std::string("Internal error occurred: ") + e.what();
    s.details = Json{{"causes", Json::array({{{"message", e.what()}}})}};
    out.status = 500;
    w
        .Send(hs::Response{
            500, {{"Content-Type", "application/json"}}, platform::json::Dump(s.ToJson()) + "\n"})
        .ok();
  }
  (void)start;
  // Covers a request that ended without any answer passing through the logging writer.
  if (!out.logged) LogRequest(req, out);
}

// Writes one JSON object per line. The time is taken here, after any injected delay, and not when
// the request arrived.
void HttpApi::LogRequest(const hs::Request& req, const Outcome& out) {
  // A null file turns request logging off.
  if (!options_.request_log) return;
  Json line = Json::object();
  line["time"] = platform::core::FormatRFC3339Nano(platform::core::Now());
  line["method"] = req.method;
  line["path"] = req.path;
  line["query"] = req.query;
  line["contentType"] = std::string(req.Header("Content-Type"));
  line["user"] = out.user;
  line["impersonatedUser"] = out.impersonated;
  line["status"] = out.status;
  std::string text = platform::json::Dump(line) + "\n";
  // The text is complete before the lock is taken, so the lock covers only the write and flush. It
  // keeps lines from concurrent requests from mixing, and the flush lets a reader see the line
  // before the answer is sent.
  std::lock_guard lock(log_mu_);
  std::fwrite(text.data(), 1, text.size(), options_.request_log);
  std::fflush(options_.request_log);
}

namespace {

// Builds and sends the answers for a single request. It holds references to the request and writer
// and a pointer to the caller's status, so it must not outlive them; each method that sends also
// stores its code there.
class Responder {
 public:
  Responder(const hs::Request& req, hs::ResponseWriter& w, bool pf_headers, int* status)
      : req_(req), w_(w), pf_headers_(pf_headers), status_(status) {}

  // Public because the aggregated discovery answer in Handle is put together by hand and needs the
  // same headers.
  hs::Headers BaseHeaders() const {
    hs::Headers h;
    h.emplace_back("Cache-Control", "no-cache, private");
    if (pf_headers_) {
      h.emplace_back("X-Kubernetes-Pf-Flowschema-Uid", kFlowSchemaUID);
      h.emplace_back("X-Kubernetes-Pf-Prioritylevel-Uid", kPriorityLevelUID);
    }
    return h;
  }

  // Answers built-in objects in protobuf from now on, as the client asked.
  void UseProtobuf() { protobuf_ = true; }
  bool protobuf() const { return protobuf_; }

  // The protobuf form of body when the client asked for it and its kind has one.
  std::optional<std::string> AsProtobuf(const platform::json::Json& body) const {
    // Empty both when the client did not ask for protobuf and when the encoder cannot handle the
    // object. Callers then fall back to JSON, so an object without a protobuf form is still
    // answered.
    if (!protobuf_) return std::nullopt;
    auto encoded = EncodeProtobufObject(body);
    if (!encoded.ok()) return std::nullopt;
    return std::move(*encoded);
  }

  // YAML is tried first, then protobuf, then JSON; pretty affects JSON alone. This method's name
  // hides the Json type inside the class, which is why the type is spelled out in full here.
  void Json(int code, const platform::json::Json& body, bool pretty, bool yaml,
            const std::vector<std::string>& warnings = {}) {
    hs::Response r;
    r.status = code;
    r.headers = BaseHeaders();
    for (const auto& warn : warnings) r.headers.emplace_back("Warning", QuoteWarning(warn));
    auto encoded = yaml ? std::nullopt : AsProtobuf(body);
    if (encoded) {
      r.headers.emplace_back("Content-Type", std::string(kProtobufMediaType));
      r.body = std::move(*encoded);
    } else if (yaml) {
      r.headers.emplace_back("Content-Type", "application/yaml");
      r.body = platform::yaml::Emit(body);
    } else {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = (pretty ? platform::json::DumpIndent(body, 2) : platform::json::Dump(body)) + "\n";
    }
    *status_ = code;
    // The result of the send is dropped, here and in the other answer methods, so Handle does not
    // learn whether the client got the answer.
    w_.Send(r).ok();
  }

  // A compact JSON answer already written as text.
  void JsonText(int code, std::string text, const std::vector<std::string>& warnings) {
    hs::Response r;
    r.status = code;
    r.headers = BaseHeaders();
    for (const auto& warn : warnings) r.headers.emplace_back("Warning", QuoteWarning(warn));
    r.headers.emplace_back("Content-Type", "application/json");
    // The newline is added here, so the text must come without one to match what Json sends.
    r.body = std::move(text);
    r.body += '\n';
    *status_ = code;
    w_.Send(r).ok();
  }

  // Sends the body exactly as given, with no newline added; an empty body is fine.
  void Bytes(int code, const std::string& content_type, std::string body) {
    hs::Response r;
    r.status = code;
    r.headers = BaseHeaders();
    r.headers.emplace_back("Content-Type", content_type);
    r.body = std::move(body);
    *status_ = code;
    w_.Send(r).ok();
  }

  void Text(int code, const std::string& body, hs::Headers extra = {}) {
    hs::Response r;
    r.status = code;
    r.headers = BaseHeaders();
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // Extra headers are appended, not merged: one with the same name as a header above would
    // appear twice.
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.body = body;
    *status_ = code;
    w_.Send(r).ok();
  }

  // Turns an error into a Kubernetes Status answer. Errors marked as plain text skip the Status
  // form, the protobuf choice and pretty printing.
  void Fail(const Error& err, bool pretty = false) {
    ApiStatus s = StatusOf(err);
    if (s.plain_text) {
      Text(s.code, s.message);
      return;
    }
    hs::Response r;
    r.status = s.code;
    r.headers = BaseHeaders();
    // value() throws on anything but an object, so the type is checked first. Without a positive
    // number of seconds no Retry-After header is sent.
    int retry = s.details.is_object() ? s.details.value("retryAfterSeconds", 0) : 0;
    if (retry > 0) r.headers.emplace_back("Retry-After", std::to_string(retry));
    // Errors follow the client's protobuf choice too, but only once UseProtobuf was called;
    // failures before the resource lookup go out as JSON.
    auto encoded = AsProtobuf(s.ToJson());
    if (encoded) {
      r.headers.emplace_back("Content-Type", std::string(kProtobufMediaType));
      r.body = std::move(*encoded);
    } else {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body =
          (pretty ? platform::json::DumpIndent(s.ToJson(), 2) : platform::json::Dump(s.ToJson())) +
          "\n";
    }
    *status_ = s.code;
    w_.Send(r).ok();
  }

 private:
  const hs::Request& req_;
  hs::ResponseWriter& w_;
  bool pf_headers_;
  bool protobuf_ = false;
  int* status_;
};

// The decoding error of a self review whose fields have other JSON types
// than the review's Go types, in the Go decoder's words.
Error CheckReviewTypes(const std::string& kind, const Json& review) {
  // Words the mismatch. For a rules review with a numeric namespace the end reads: cannot
  // unmarshal number into Go struct field SelfSubjectRulesReviewSpec.spec.namespace of type
  // string.
  auto unfit = [&](const Json& v, const std::string& go_struct, const std::string& path,
                   const std::string& go_type) {
    // The JSON library says "boolean" where Go says "bool"; its names for strings, arrays and
    // objects already agree.
    std::string type = v.is_boolean() ? "bool" : v.is_number() ? "number" : v.type_name();
    return BadRequest(kind + " in version \"v1\" cannot be handled as a " + kind +
                      ": json: cannot unmarshal " + type + " into Go struct field " + go_struct +
                      "." + path + " of type " + go_type);
  };
  // Texts of a struct at `path`: absent or null pass.
  auto strings = [&](const Json& obj, const std::string& go_struct, const std::string& path,
                     std::initializer_list<const char*> keys) -> Error {
    // Reports the first misfit in the order of the keys, not in the order of the body.
    for (const char* key : keys) {
      auto it = obj.find(key);
      if (it != obj.end() && !it->is_null() && !it->is_string()) {
        return unfit(*it, go_struct, path + "." + key, "string");
      }
    }
    return {};
  };
  auto spec = review.find("spec");
  // A missing or null spec passes. The default Error returned here means no error.
  if (spec == review.end() || spec->is_null()) return {};
  if (!spec->is_object()) return unfit(*spec, kind, "spec", "v1." + kind + "Spec");
  if (kind == "SelfSubjectRulesReview") {
    return strings(*spec, "SelfSubjectRulesReviewSpec", "spec", {"namespace"});
  }
  // Both blocks are checked even though ReviewAccess uses only one, so a malformed block is
  // refused although it would not affect the verdict.
  for (const auto& [key, go_struct] :
       {std::pair{"resourceAttributes", "ResourceAttributes"},
        std::pair{"nonResourceAttributes", "NonResourceAttributes"}}) {
    auto attrs = spec->find(key);
    if (attrs == spec->end() || attrs->is_null()) continue;
    std::string path = std::string("spec.") + key;
    if (!attrs->is_object())
      return unfit(*attrs, "SelfSubjectAccessReviewSpec", path, std::string("v1.") + go_struct);
    if (Error err = strings(
            *attrs, go_struct, path,
            {"namespace", "verb", "group", "version", "resource", "subresource", "name", "path"})) {
      return err;
    }
  }
  return {};
}

// Answers a SelfSubjectAccessReview for the requesting user.
Json ReviewAccess(const Authorizer& authz, const UserInfo& user, Json review) {
  // Field types are checked already; null reads as absent.
  auto object = [](const Json& parent, const char* key) {
    auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? *it : Json();
  };
  const Json spec = object(review, "spec");
  Attributes a;
  // When both blocks are given, resourceAttributes is the one that counts; the other is read only
  // in its absence.
  if (const Json ra = object(spec, "resourceAttributes"); ra.is_object()) {
    a.resource_request = true;
    a.verb = JsonString(ra, "verb");
    a.group = JsonString(ra, "group");
    a.resource = JsonString(ra, "resource");
    a.subresource = JsonString(ra, "subresource");
    a.ns = JsonString(ra, "namespace");
    a.name = JsonString(ra, "name");
  } else {
    const Json na = object(spec, "nonResourceAttributes");
    a.verb = JsonString(na, "verb");
    a.path = JsonString(na, "path");
  }
  bool allowed = authz.Allowed(user, a);
  // The verdict is written into the client's own object, so its spec comes back unchanged while
  // the metadata it sent is replaced.
  review["apiVersion"] = "authorization.k8s.io/v1";
  review["kind"] = "SelfSubjectAccessReview";
  review["metadata"] = {{"creationTimestamp", nullptr}};
  review["status"] = {{"allowed", allowed}};
  return review;
}

// What the caller may do in the review's namespace.
Json ReviewRules(const Authorizer& authz, const UserInfo& user, Json review) {
  // A review without a spec asks about the empty namespace.
  auto spec = review.find("spec");
  std::string in = spec != review.end() ? JsonString(*spec, "namespace") : "";
  review["apiVersion"] = "authorization.k8s.io/v1";
  review["kind"] = "SelfSubjectRulesReview";
  review["metadata"] = {{"creationTimestamp", nullptr}};
  review["status"] = authz.RulesReviewStatus(user, in);
  return review;
}

// Turns the HTTP method into the verb that authorization, fault rules and dispatch all use. An
// empty result means an unsupported method, which Handle answers as not allowed.
std::string VerbFor(const std::string& method, const RouteInfo& r,
                    const std::multimap<std::string, std::string>& q) {
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  // The name decides: DELETE on .../pods removes the collection, DELETE on .../pods/web removes
  // one object.
  if (method == "DELETE") return r.name.empty() ? "deletecollection" : "delete";
  if (method == "GET" || method == "HEAD") {
    auto it = q.find("watch");
    // Any value except "false" and "0" asks for a watch, even an empty one. This is tested before
    // the name, so a GET of a single object with watch=1 is a watch as well.
    bool watch = r.legacy_watch || (it != q.end() && it->second != "false" && it->second != "0");
    if (watch) return "watch";
    return r.name.empty() ? "list" : "get";
  }
  return "";
}

}  // namespace

// Answers one request, top to bottom: each branch sends its answer and returns. Identity comes
// first, so a caller who fails authentication learns nothing about the path, and not even the
// health endpoints answer them.
void HttpApi::Handle(hs::Request& req, hs::ResponseWriter& w, Outcome& out) {
  Responder resp(req, w, options_.flowcontrol_headers, &out.status);
  std::multimap<std::string, std::string> query;
  // A multimap keeps repeated parameters, such as several dryRun values.
  for (auto& [k, v] : hs::ParseQuery(req.query)) query.emplace(k, v);
  bool pretty = WantsPretty(req, query);
  std::string_view accept = req.Header("Accept");

  auto user = Authenticate(req, options_.auth, cluster_);
  if (!user.ok()) {
    resp.Fail(user.error());
    return;
  }
  // Stored before impersonation is tried, so the log names the real caller even when impersonation
  // is refused.
  out.user = user->name;
  // From here on rights are judged for the acting user; the authenticated one matters only to the
  // log.
  auto acting = Impersonate(req, *user, authz_);
  if (!acting.ok()) {
    resp.Fail(acting.error());
    return;
  }
  // The header test catches callers who impersonate their own name, which comparing names would
  // miss.
  if (acting->name != user->name || !req.Header("Impersonate-User").empty())
    out.impersonated = acting->name;

  auto segs_r = PathSegments(req.path);
  const auto& segs = *segs_r;

  // Non-resource endpoints.
  auto non_resource = [&](const std::function<void()>& serve) {
    // Outside resources the verb is the HTTP method in lower case and the target is the raw path:
    // GET /version is checked as "get" on "/version".
    Attributes a;
    a.verb = platform::core::ToLower(req.method);
    a.path = req.path;
    if (!authz_.Allowed(*acting, a)) {
      resp.Fail(authz_.Deny(*acting, a, ""));
      return;
    }
    serve();
  };
  if (segs.empty()) {
    non_resource([&] {
      resp.Json(200,
                Json{{"paths", Json::array({"/api", "/api/v1", "/apis", "/healthz", "/livez",
                                            "/readyz", "/openapi/v2", "/openapi/v3", "/version"})}},
                pretty, false);
    });
    return;
  }
  const std::string& first = segs[0];
  if (first == "healthz" || first == "livez" || first == "readyz") {
    non_resource([&] {
      // Fixed texts; nothing is probed. The verbose list is given for the bare path only, and
      // /healthz/etcd answers "ok" whatever its second segment is.
      if (segs.size() == 1 && req.query.find("verbose") != std::string::npos) {
        resp.Text(200, "[+]ping ok\n[+]log ok\n[+]etcd ok\n" + first + " check passed\n");
      } else if (segs.size() <= 2) {
        resp.Text(200, "ok");
      } else {
        resp.Fail(PageNotFound());
      }
    });
    return;
  }
  // A longer path such as /version/x matches no branch further down either, and ends as page not
  // found.
  if (first == "version" && segs.size() == 1) {
    non_resource([&] { resp.Json(200, VersionDocument(), pretty, false); });
    return;
  }
  if (first == "openapi") {
    non_resource([&] {
      if (segs.size() == 2 && segs[1] == "v3") {
        resp.Json(200, OpenAPIV3Index(cluster_), pretty, false);
        return;
      }
      if (segs.size() == 2 && segs[1] == "v2") {
        // Clients fall back to the v2 document to validate kinds the v3 index
        // lacks. It holds no paths or definitions, so they find nothing to
        // check and leave the verdict to the request itself.
        constexpr std::string_view kV2Protobuf =
            "application/com.github.proto-openapi.spec.v2@v1.0+protobuf";
        if (accept.find(kV2Protobuf) != std::string_view::npos) {
          // The empty Document message, sent as bytes as the API server does.
          resp.Bytes(200, "application/octet-stream", "");
        } else {
          resp.Json(200, OpenAPIV2Document(), pretty, false);
        }
        return;
      }
      if (segs.size() >= 3 && segs[1] == "v3") {
        std::string gv;
        // Joins the segments after "v3" again: /openapi/v3/apis/apps/v1 looks up "apis/apps/v1".
        for (size_t i = 2; i < segs.size(); ++i) gv += (i > 2 ? "/" : "") + segs[i];
        Json doc = OpenAPIV3Document(cluster_, gv);
        if (doc.is_null()) {
          resp.Fail(PageNotFound());
        } else {
          resp.Json(200, doc, pretty, false);
        }
        return;
      }
      // Reached by /openapi alone and by paths below /openapi/v2.
      resp.Fail(PageNotFound());
    });
    return;
  }
  if (first == "devcluster") {
    // Tests group membership directly instead of asking the authorizer, so no RBAC rule can open
    // these endpoints. The groups are the acting user's, which shuts out an administrator
    // impersonating someone else.
    if (std::find(acting->groups.begin(), acting->groups.end(), "system:masters") ==
        acting->groups.end()) {
      resp.Fail(Forbidden("forbidden: User " + GoQuote(acting->name) + " cannot " +
                              platform::core::ToLower(req.method) + " path " + GoQuote(req.path),
                          Json::object()));
      return;
    }
    if (segs.size() == 2 && segs[1] == "faults") {
      if (req.method == "GET") {
        resp.Json(200, faults_.ToJson(), pretty, false);
      } else if (req.method == "DELETE") {
        faults_.Clear();
        resp.Json(200, faults_.ToJson(), pretty, false);
      } else if (req.method == "POST") {
        auto body = platform::json::Parse(req.body);
        if (!body.ok() || !body->is_object()) {
          resp.Fail(BadRequest("fault body must be a JSON object"));
          return;
        }
        // One POST may set the delay, close watches and add a rule. They are applied in that
        // order, and the code is checked only when the rule's turn comes.
        if (body->contains("delayMillis"))
          faults_.SetDelay(std::chrono::milliseconds((*body)["delayMillis"].get<int64_t>()));
        if (body->value("closeWatches", false)) faults_.CloseWatches();
        // The code is what makes the body a rule: {"delayMillis": 200} changes the delay and adds
        // nothing. Missing fields get defaults that cover one write to any resource.
        if (body->contains("code")) {
          FaultRule r;
          r.resource = body->value("resource", "*");
          r.verb = body->value("verb", "write");
          r.code = body->value("code", 500);
          r.remaining = body->value("count", 1);
          r.dry_run = body->value("dryRun", "*");
          if (r.code != 409 && r.code != 429 && r.code != 500 && r.code != 503) {
            resp.Fail(BadRequest("fault code must be one of 409, 429, 500, 503"));
            return;
          }
          faults_.Add(r);
        }
        resp.Json(200, faults_.ToJson(), pretty, false);
      } else {
        resp.Fail(MethodNotAllowed(
            "the server does not allow this method on the requested resource", Json::object()));
      }
      return;
    }
    if (segs.size() == 2 && segs[1] == "compact" && req.method == "POST") {
      cluster_.Compact();
      // Read after compaction and sent as a string, the way Kubernetes carries resource versions
      // in JSON.
      resp.Json(200, Json{{"compacted", std::to_string(cluster_.store().rv())}}, pretty, false);
      return;
    }
    resp.Fail(PageNotFound());
    return;
  }

  // Discovery and resources.
  RouteInfo route;
  // Index of the first segment after the version: 2 for /api/v1/pods, 3 for
  // /apis/apps/v1/deployments.
  size_t rest = 0;
  auto aggregated = [&](bool core) {
    Json doc = AggregatedDiscovery(cluster_, core);
    std::string body = platform::json::Dump(doc) + "\n";
    // The hash covers the exact bytes sent, newline included, and the quotes are part of the tag,
    // so it can be compared with the request header as it stands.
    std::string etag = "\"" + EtagOf(body) + "\"";
    hs::Response r;
    r.headers = resp.BaseHeaders();
    r.headers.emplace_back("Vary", "Accept");
    r.headers.emplace_back("ETag", etag);
    // Matches only when the header is exactly this one tag; a list of tags gets the full document
    // again. The 304 carries neither body nor Content-Type.
    if (req.Header("If-None-Match") == etag) {
      r.status = 304;
    } else {
      r.status = 200;
      r.headers.emplace_back(
          "Content-Type", "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
      r.body = body;
    }
    // This answer bypasses the Responder, so the status has to be stored here.
    out.status = r.status;
    w.Send(r).ok();
  };
  if (first == "api") {
    if (segs.size() == 1) {
      non_resource([&] {
        if (WantsAggregatedDiscovery(accept)) return aggregated(true);
        resp.Json(200, CoreVersions(options_.server_address), pretty, false);
      });
      return;
    }
    // The group stays empty, which is how the rest of the code knows the core group.
    route.version = segs[1];
    rest = 2;
  } else if (first == "apis") {
    if (segs.size() == 1) {
      non_resource([&] {
        if (WantsAggregatedDiscovery(accept)) return aggregated(false);
        resp.Json(200, GroupList(cluster_), pretty, false);
      });
      return;
    }
    route.group = segs[1];
    if (segs.size() == 2) {
      non_resource([&] {
        Json g = GroupDocument(cluster_, route.group);
        if (g.is_null()) {
          resp.Fail(PageNotFound());
        } else {
          resp.Json(200, g, pretty, false);
        }
      });
      return;
    }
    route.version = segs[2];
    rest = 3;
  } else {
    resp.Fail(PageNotFound());
    return;
  }
  // Everything below can count on a served group and version.
  if (!cluster_.ServesGroupVersion(route.group, route.version)) {
    resp.Fail(PageNotFound());
    return;
  }
  if (segs.size() == rest) {
    non_resource(
        [&] { resp.Json(200, ResourceList(cluster_, route.group, route.version), pretty, false); });
    return;
  }
  std::vector<std::string> parts(segs.begin() + rest, segs.end());
  // The old watch path puts "watch" before the usual parts. With it removed,
  // /watch/namespaces/dev/pods is parsed like /namespaces/dev/pods.
  if (parts[0] == "watch") {
    route.legacy_watch = true;
    parts.erase(parts.begin());
  }
  auto not_found_status = [&] {
    resp.Fail(MakeError(404, "NotFound", "the server could not find the requested resource",
                        Json::object()));
  };
  // Only a path that ends at "watch" gets here with nothing left.
  if (parts.empty()) {
    not_found_status();
    return;
  }
  // /namespaces/dev/pods is cut down to "pods" with ns "dev". "status" and "finalize" are left out
  // because they are subresources of the namespace itself: /namespaces/dev/status must keep
  // resource "namespaces" and name "dev".
  if (parts[0] == "namespaces" && parts.size() >= 3 && parts[2] != "status" &&
      parts[2] != "finalize") {
    route.ns = parts[1];
    parts.erase(parts.begin(), parts.begin() + 2);
  } else if (parts[0] == "namespaces" && parts.size() >= 2) {
    // The namespace object itself: the request names it as its own namespace.
    route.ns = parts[1];
  }
  route.resource_name = parts[0];
  if (parts.size() >= 2) route.name = parts[1];
  if (parts.size() >= 3) route.subresource = parts[2];
  // Resource, name and subresource are the most a path can hold; anything deeper is not found.
  if (parts.size() > 3) {
    not_found_status();
    return;
  }
  ResourcePtr info = cluster_.Lookup(route.group, route.version, route.resource_name);
  if (!info) {
    not_found_status();
    return;
  }
  // Must wait for the lookup, since custom resources are always answered without protobuf. The
  // not-found answers above are therefore JSON.
  if (!info->custom && WantsProtobuf(accept)) resp.UseProtobuf();
  bool is_namespace_kind = info->group.empty() && info->resource == "namespaces";
  // A cluster-wide resource does not exist below a namespace. Namespaces are exempt because the
  // parsing above gave them their own name as ns.
  if (!info->namespaced && !route.ns.empty() && !is_namespace_kind) {
    not_found_status();
    return;
  }
  // A single namespaced object cannot be addressed without its namespace, but with no name the
  // path still works, as in a list across all namespaces.
  if (info->namespaced && route.ns.empty() && !route.name.empty()) {
    not_found_status();
    return;
  }
  if (!route.subresource.empty() && !info->Subresource(route.subresource)) {
    not_found_status();
    return;
  }
  std::string verb = VerbFor(req.method, route, query);
  // Checks the verb for the resource itself; subresources have their own list below. A get is also
  // let through when only list is offered.
  if (verb.empty() || (route.subresource.empty() && !info->HasVerb(verb) &&
                       !(verb == "get" && info->HasVerb("list")))) {
    // Gives a create on a custom resource whose definition is going away its own message in place
    // of the general one.
    if (info->custom && route.subresource.empty() && verb == "create" && info->terminating) {
      resp.Fail(
          MethodNotAllowed("create not allowed while custom resource definition is terminating",
                           Details("", info->group, info->resource)));
      return;
    }
    resp.Fail(MethodNotAllowed(
        verb.empty()
            ? "the server does not allow this method on the requested resource"
            : verb + " is not supported on resources of kind " + GoQuote(info->QualifiedResource()),
        Details("", info->group, info->resource)));
    return;
  }
  if (!route.subresource.empty()) {
    // Cannot be null: an unknown subresource was already answered as not found.
    const SubresourceInfo* sub = info->Subresource(route.subresource);
    std::string check = verb == "get" ? "get" : verb;
    if (std::find(sub->verbs.begin(), sub->verbs.end(), check) == sub->verbs.end()) {
      resp.Fail(MethodNotAllowed(verb + " is not supported on resources of kind " +
                                     GoQuote(info->QualifiedResource() + "/" + route.subresource),
                                 Details("", info->group, info->resource)));
      return;
    }
  }

  // Authorization.
  Attributes attrs;
  attrs.verb = verb;
  attrs.resource_request = true;
  attrs.group = info->group;
  attrs.resource = info->resource;
  attrs.subresource = route.subresource;
  attrs.ns = route.ns;
  attrs.name = route.name;
  // A list or watch narrowed by field selector to one name is authorized under that name, so a
  // rule limited to that object can allow it. A selector that fails to parse leaves the name
  // empty, and the request is judged as one for the whole collection.
  if ((verb == "list" || verb == "watch") && attrs.name.empty()) {
    auto fs = FieldSelector::Parse(
        query.count("fieldSelector") ? query.find("fieldSelector")->second : "");
    if (fs.ok()) attrs.name = fs->SingleName();
  }
  if (verb == "create" && attrs.name.empty()) {
    // Collection create: the denial names no object.
  }
  if (!authz_.Allowed(*acting, attrs)) {
    resp.Fail(authz_.Deny(*acting, attrs, info->QualifiedResource()));
    return;
  }

  // Placed after authorization so that denied requests use up no fault, and before dispatch so
  // that watches and self reviews can fail too. The mere presence of dryRun makes a request a dry
  // run here.
  if (auto fault = faults_.Take(info->resource, verb, query.count("dryRun") > 0)) {
    std::string name = route.name;
    switch (fault->code) {
      case 409:
        resp.Fail(Conflict(info->QualifiedResource(), info->group, info->resource, name,
                           "the object has been modified; please apply your changes to the latest "
                           "version and try again"));
        break;
      case 429: {
        // Sent as plain text with a fixed one-second Retry-After, unlike the other faults, which
        // go through Fail.
        resp.Text(429, "Too many requests, please try again later.\n", {{"Retry-After", "1"}});
        break;
      }
      case 503:
        resp.Fail(MakeError(503, "ServiceUnavailable",
                            "the server is currently unable to handle the request"));
        break;
      default:
        resp.Fail(MakeError(500, "InternalError", "Internal error occurred: injected fault",
                            Json{{"causes", Json::array({{{"message", "injected fault"}}})}}));
    }
    return;
  }

  ApiCall call;
  call.info = info;
  call.ns = info->namespaced ? route.ns : "";
  call.name = route.name;
  call.subresource = route.subresource;
  call.query = query;
  call.content_type = std::string(req.Header("Content-Type"));
  // Moved, not copied: req.body must not be read after this line. The log line does not need it.
  call.body = std::move(req.body);
  call.user_agent = std::string(req.Header("User-Agent"));
  call.user = acting->name;
  if (is_namespace_kind) call.ns = "";
  if (info->group == "rbac.authorization.k8s.io") {
    // The live object is not known yet, so the check travels with the call and receives both
    // objects later. The resource and acting user are captured by value and do not depend on
    // Handle's locals.
    call.admit = [this, info, user = *acting](const Json* live, const Json& next) {
      return authz_.CheckNoEscalation(user, *info, live, next);
    };
  }

  // Self reviews are computed and answered right here; they never reach the cluster's Create.
  bool self_review =
      verb == "create" && info->group == "authorization.k8s.io" &&
      (info->resource == "selfsubjectrulesreviews" || info->resource == "selfsubjectaccessreviews");
  if (self_review) {
    // Compared as a prefix, so parameters after the media type do not matter.
    auto body = call.content_type.rfind(kProtobufMediaType, 0) == 0
                    ? DecodeProtobufObject(call.body)
                    : platform::json::Parse(call.body);
    if (!body.ok() || !body->is_object()) {
      resp.Fail(
          BadRequest("the object provided is unrecognized (must be of type " + info->kind + ")"));
      return;
    }
    // Must come before the review functions, which read a block of the wrong type as absent and
    // would answer instead of refusing.
    if (Error err = CheckReviewTypes(info->kind, *body)) {
      resp.Fail(err);
      return;
    }
    Json review = info->resource == "selfsubjectaccessreviews"
                      ? ReviewAccess(authz_, *acting, *body)
                      : ReviewRules(authz_, *acting, *body);
    resp.Json(201, review, pretty, false);
    return;
  }
  // ServeWatch writes to the client itself, so it is handed the logging writer and the status
  // pointer instead of returning a result.
  if (verb == "watch") {
    ServeWatch(cluster_, call, w, faults_, options_.flowcontrol_headers, &out.status);
    return;
  }

  // The starting value is always replaced: with watch handled above, the branches below cover
  // every verb VerbFor can still have produced.
  Result<ApiResponse> result = ApiResponse{};
  if (verb == "get") {
    result = cluster_.Get(call);
    // The whole object is read first and then converted, so a missing object gives the same error
    // as an ordinary get.
    if (result.ok() && route.subresource == "scale") result = ToScale(*info, result->Tree());
  } else if (verb == "list") {
    result = cluster_.List(call);
  } else if (verb == "create") {
    if (route.subresource == "token") {
      result = cluster_.CreateToken(call);
    } else if (!route.subresource.empty()) {
      // Among subresources, only token supports create in this dispatch.
      result = MethodNotAllowed("the server does not allow this method on the requested resource",
                                Json::object());
    } else {
      result = cluster_.Create(call);
    }
  } else if (verb == "update") {
    result = route.subresource == "scale" ? UpdateScale(cluster_, call) : cluster_.Update(call);
  } else if (verb == "patch") {
    result = route.subresource == "scale" ? PatchScale(cluster_, call) : cluster_.Patch(call);
  } else if (verb == "delete") {
    result = cluster_.Delete(call);
  } else if (verb == "deletecollection") {
    result = cluster_.DeleteCollection(call);
  }
  if (!result.ok()) {
    resp.Fail(result.error(), pretty);
    return;
  }
  bool table = WantsTable(accept) && (verb == "get" || verb == "list");
  // The ready-made text is compact JSON, so it serves only clients who want exactly that. A table,
  // pretty printing, YAML or protobuf needs the parsed tree below.
  if (!result->text.empty() && !table && !pretty && !WantsYaml(accept) && !resp.protobuf()) {
    // Written from the stored objects: sent as it is.
    resp.JsonText(result->code, std::move(result->text), result->warnings);
    return;
  }
  Json body = std::move(result->Tree());
  // A Status has no rows to print and is sent unchanged.
  if (table && body.value("kind", "") != "Status") {
    // Without includeObject, "Metadata" is passed on as the choice of how much of each object the
    // rows carry.
    std::string include =
        query.count("includeObject") ? query.find("includeObject")->second : "Metadata";
    body = ToTable(*info, body, verb == "list", include);
  }
  resp.Json(result->code, body, pretty, WantsYaml(accept), result->warnings);
}

}  // namespace devcluster
