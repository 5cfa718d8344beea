/*
 * Answers a small set of AWS calls over local HTTPS: the STS web identity exchange, ECR tokens,
 * KMS encrypt and decrypt, and the EKS cluster lookup. A test first registers tokens, keys,
 * ciphertexts and clusters, and Handle answers from those maps, which mu_ guards against
 * concurrent use by test and server. The STS exchange needs no signature; the keys it issues go
 * into the map that Verify reads, so a client can sign its next requests with them. Verify signs a
 * received request again and compares the result. Handle then logs the call, and an override
 * registered for its action replaces the answer.
 */
#include "test/cloud/aws_standin.h"

#include <fmt/format.h>

#include "platform/cloud/sigv4.h"
#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "test/cloud/standin_util.h"

namespace test::cloud {
namespace {

namespace srv = platform::http::server;

// Code and message are inserted as they are, so they must not contain XML markup characters.
srv::Response XmlError(int status, const std::string& code, const std::string& message) {
  return {status,
          {{"Content-Type", "text/xml"}},
          fmt::format("<ErrorResponse><Error><Type>Sender</Type><Code>{}</Code><Message>{}</"
                      "Message></Error><RequestId>r-1</RequestId></ErrorResponse>",
                      code, message)};
}

// Clients of the AWS JSON protocol read the error code from "__type", so that field carries what
// XmlError puts into Code.
srv::Response JsonError(int status, const std::string& type, const std::string& message) {
  return {status,
          {{"Content-Type", "application/x-amz-json-1.1"}},
          platform::json::Json{{"__type", type}, {"message", message}}.dump()};
}

}  // namespace

std::unique_ptr<AWSStandIn> AWSStandIn::Start(const platform::http::testing::TestCA& ca) {
  // The certificate names both localhost and the loopback IP; url() uses the IP, so a client that
  // verifies the host needs that entry. Start returns null when the certificate or the server
  // fails, so callers must check the result.
  auto cert =
      ca.Issue({.common_name = "aws-standin", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});
  if (!cert.ok()) return nullptr;
  std::unique_ptr<AWSStandIn> s(new AWSStandIn());
  srv::Options opts;
  opts.tls = srv::TLSOptions{cert->cert_pem, cert->key_pem, ""};
  // The handler keeps a raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move, and the destructor stops the server first.
  AWSStandIn* self = s.get();
  auto server = srv::Server::Start(
      opts, [self](srv::Request& r, srv::ResponseWriter& w) { self->Handle(r, w); });
  if (!server.ok()) return nullptr;
  s->server_ = std::move(server.value());
  return s;
}

AWSStandIn::~AWSStandIn() {
  // Stopping comes before the members are destroyed, so that no handler works on maps that are
  // going away. The pointer is null when Start gave up before storing a server.
  if (server_) server_->Stop();
}

std::string AWSStandIn::url() const { return fmt::format("https://127.0.0.1:{}", server_->port()); }

std::vector<AWSStandIn::Call> AWSStandIn::calls() const {
  // Returns a copy made under the lock, so a test can inspect the calls while handlers go on
  // appending.
  std::lock_guard lock(mu_);
  return calls_;
}

void AWSStandIn::AllowWebIdentity(const std::string& token, const std::string& role_arn) {
  std::lock_guard lock(mu_);
  // A token is tied to one role; registering it again replaces the role.
  web_identities_[token] = role_arn;
}

void AWSStandIn::AddKeys(const std::string& access_key_id, const std::string& secret) {
  std::lock_guard lock(mu_);
  secrets_[access_key_id] = secret;
}

std::string AWSStandIn::KMSEncrypt(const std::string& key_arn, const std::string& plain) {
  std::lock_guard lock(mu_);
  // The blob is only a numbered handle, the first being made from "kms-blob-1"; the plaintext
  // stays in the map. The number comes from the map's size, so removing entries would make a
  // handle repeat and overwrite another.
  std::string blob = platform::core::Base64Encode(fmt::format("kms-blob-{}", kms_.size() + 1));
  kms_[blob] = {key_arn, plain};
  return blob;
}

void AWSStandIn::SetCluster(const std::string& name, const std::string& endpoint,
                            const std::string& ca_pem) {
  std::lock_guard lock(mu_);
  clusters_[name] = {endpoint, ca_pem};
}

void AWSStandIn::OverrideAnswer(const std::string& action, int status, const std::string& body) {
  // The key is the action name Handle derives, such as "GetPublicAuthorizationToken", not the raw
  // target header. An override stays in force until ClearOverrides.
  std::lock_guard lock(mu_);
  overrides_[action] = {status, body};
}

void AWSStandIn::ClearOverrides() {
  std::lock_guard lock(mu_);
  overrides_.clear();
}

// Recomputes the signature of a received request with the secret of its key.
bool AWSStandIn::Verify(const srv::Request& req, Call& call, std::string& why) {
  std::string auth(req.Header("Authorization"));
  std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  if (!auth.starts_with(prefix)) {
    why = "missing signature";
    return false;
  }
  // The rest of the header has three parts: the credential scope, the signed header names and the
  // signature. The scope in turn has five parts split by slashes: key id, day, region, service and
  // a fixed ending.
  auto fields = platform::core::Split(auth.substr(prefix.size()), ", ");
  if (fields.size() != 3) {
    why = "malformed Authorization";
    return false;
  }
  auto scope = platform::core::Split(fields[0], "/");
  if (scope.size() != 5) {
    why = "malformed credential scope";
    return false;
  }
  // Filled in before the key lookup, so a refused request is still logged with its region and
  // service. The KMS branches of Handle also compare the service.
  call.region = scope[2];
  call.service = scope[3];
  std::string secret;
  {
    // The secret is copied out so that signing runs without the lock. Handle calls this method
    // before it takes mu_ itself, and that order must stay.
    std::lock_guard lock(mu_);
    auto it = secrets_.find(scope[0]);
    if (it == secrets_.end()) {
      why = "unknown access key";
      return false;
    }
    secret = it->second;
  }
  std::string signed_names = fields[1].substr(std::string("SignedHeaders=").size());
  // Only what the client signed is rebuilt: method, URL, body and the listed headers. Headers that
  // were sent unsigned must stay out, or the new signature would differ from a correct one.
  platform::http::Request copy;
  copy.method = req.method;
  copy.url = fmt::format("https://{}{}", req.Header("Host"), req.target);
  copy.body = req.body;
  std::string token;
  for (const std::string& name : platform::core::Split(signed_names, ";")) {
    // These are not copied because they reach SignV4 by other ways: the host through the URL, the
    // date as the time argument and the session token through the credentials.
    if (name == "host" || name == "x-amz-date") continue;
    if (name == "x-amz-security-token") {
      token = std::string(req.Header(name));
      continue;
    }
    copy.headers.emplace_back(name, std::string(req.Header(name)));
  }
  std::string date(req.Header("X-Amz-Date"));
  // The header has the 16-character form YYYYMMDDTHHMMSSZ. The offsets 0, 4, 6, 9, 11 and 13 pick
  // out its fields and skip the T, giving RFC 3339 text for the parser.
  auto now = platform::core::ParseRFC3339(
      fmt::format("{}-{}-{}T{}:{}:{}Z", date.substr(0, 4), date.substr(4, 2), date.substr(6, 2),
                  date.substr(9, 2), date.substr(11, 2), date.substr(13, 2)));
  if (date.size() != 16 || !now.ok()) {
    why = "bad X-Amz-Date";
    return false;
  }
  platform::cloud::AWSCredentials creds{scope[0], secret, token};
  (void)platform::cloud::SignV4(copy, creds, scope[2], scope[3], *now);
  // The complete header is compared, so a different scope, header list or signature counts as a
  // mismatch.
  for (const auto& [k, v] : copy.headers) {
    if (k == "Authorization" && v != auth) {
      why = "signature does not match";
      return false;
    }
  }
  return true;
}

void AWSStandIn::Handle(srv::Request& req, srv::ResponseWriter& w) {
  Call call;
  srv::Response resp;
  std::string target(req.Header("X-Amz-Target"));
  // STS calls are form posts without a target header, which is what sets them apart from the
  // signed JSON calls below.
  if (req.method == "POST" && target.empty()) {
    auto params = srv::ParseQuery(req.body);
    call.action = Param(params, "Action");
    call.detail = Param(params, "RoleArn") + " " + Param(params, "RoleSessionName");
    // Held to the end of this branch, so lookup, counter and new key change together. It must be
    // released before mu_ is taken again for the log at the end.
    std::lock_guard lock(mu_);
    auto it = web_identities_.find(Param(params, "WebIdentityToken"));
    if (call.action != "AssumeRoleWithWebIdentity") {
      resp = XmlError(400, "InvalidAction", "unknown action");
    } else if (it == web_identities_.end() || it->second != Param(params, "RoleArn")) {
      resp =
          XmlError(403, "AccessDenied", "Not authorized to perform sts:AssumeRoleWithWebIdentity");
    } else {
      // The counter is raised here once and reused below, so the first exchange gives ASIA0001 and
      // a session token that reads token&1 after the XML entity is decoded.
      std::string key = fmt::format("ASIA{:04}", ++issued_);
      std::string secret = fmt::format("secret-{}", issued_);
      // Stored where Verify looks keys up, so requests signed with the issued credentials are
      // accepted.
      secrets_[key] = secret;
      std::string expiration =
          platform::core::FormatRFC3339(platform::core::Now() + std::chrono::hours(1));
      resp = {200,
              {{"Content-Type", "text/xml"}},
              fmt::format("<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
                          "<Credentials><AccessKeyId>{}</AccessKeyId><SecretAccessKey>{}</"
                          "SecretAccessKey><SessionToken>token&amp;{}</SessionToken><Expiration>{}"
                          "</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
                          "</AssumeRoleWithWebIdentityResponse>",
                          key, secret, issued_, expiration)};
    }
  } else {
    std::string why;
    // The outcome is kept instead of returning at once, so that each branch can still name its
    // action and the refused call is logged.
    bool ok = Verify(req, call, why);
    if (target.ends_with("GetAuthorizationToken")) {
      // The public registry uses a target that starts with "Spencer". It gets its own action name,
      // so logs and overrides can tell the two registries apart.
      call.action =
          target.starts_with("Spencer") ? "GetPublicAuthorizationToken" : "GetAuthorizationToken";
      std::string password = platform::core::Base64Encode("AWS:ecr-password");
      // The expiry is a JSON number of seconds since the epoch, twelve hours ahead, unlike the RFC
      // 3339 text in the STS answer.
      double expires = std::chrono::duration<double>(
                           (platform::core::Now() + std::chrono::hours(12)).time_since_epoch())
                           .count();
      platform::json::Json data = {{"authorizationToken", password}, {"expiresAt", expires}};
      // The private registry answers with a list of authorization entries, the public one with a
      // single object; the inner braces make the difference.
      platform::json::Json body = call.action == "GetAuthorizationToken"
                                      ? platform::json::Json{{"authorizationData", {data}}}
                                      : platform::json::Json{{"authorizationData", data}};
      resp = ok ? srv::Response{200, {{"Content-Type", "application/x-amz-json-1.1"}}, body.dump()}
                : JsonError(403, "UnrecognizedClientException", why);
    } else if (target == "TrentService.Decrypt") {
      // KMS: the ciphertext must be one the stand-in issued for that key.
      call.action = "Decrypt";
      // Parsing does not throw. A malformed body is not an object, so the blob stays empty,
      // matches no entry and ends as an invalid ciphertext.
      nlohmann::json in = nlohmann::json::parse(req.body, nullptr, false);
      std::string blob = in.is_object() ? in.value("CiphertextBlob", "") : "";
      call.detail = in.is_object() ? in.value("KeyId", "") : "";
      std::lock_guard lock(mu_);
      auto it = kms_.find(blob);
      // The service comes from the signed credential scope, so a request signed for another
      // service is refused even when its signature is right.
      if (!ok || call.service != "kms") {
        resp = JsonError(403, "UnrecognizedClientException", ok ? "wrong service" : why);
      } else if (it == kms_.end() || it->second.first != call.detail) {
        resp = JsonError(400, "InvalidCiphertextException", "invalid ciphertext");
      } else {
        nlohmann::json body = {{"KeyId", call.detail},
                               {"Plaintext", platform::core::Base64Encode(it->second.second)}};
        resp = {200, {{"Content-Type", "application/x-amz-json-1.1"}}, body.dump()};
      }
    } else if (target == "TrentService.Encrypt") {
      // KMS: a ciphertext that Decrypt opens for the same key.
      call.action = "Encrypt";
      nlohmann::json in = nlohmann::json::parse(req.body, nullptr, false);
      call.detail = in.is_object() ? in.value("KeyId", "") : "";
      // A missing plaintext field is read as empty text and is rejected below together with
      // invalid base64 and a missing key id.
      auto plain = platform::core::Base64Decode(in.is_object() ? in.value("Plaintext", "") : "");
      std::lock_guard lock(mu_);
      if (!ok || call.service != "kms") {
        resp = JsonError(403, "UnrecognizedClientException", ok ? "wrong service" : why);
      } else if (!plain.ok() || plain->empty() || call.detail.empty()) {
        resp = JsonError(400, "ValidationException", "invalid plaintext or key");
      } else {
        // Uses the same map and numbering as KMSEncrypt, so Decrypt opens ciphertexts from either
        // source.
        std::string blob =
            platform::core::Base64Encode(fmt::format("kms-blob-{}", kms_.size() + 1));
        kms_[blob] = {call.detail, *plain};
        nlohmann::json body = {{"KeyId", call.detail}, {"CiphertextBlob", blob}};
        resp = {200, {{"Content-Type", "application/x-amz-json-1.1"}}, body.dump()};
      }
    } else if (req.method == "GET" && req.path.starts_with("/clusters/")) {
      call.action = "DescribeCluster";
      // Ten is the length of "/clusters/"; the remainder is percent-decoded, so "my%2Dname" finds
      // the cluster registered as "my-name".
      call.detail = srv::PercentDecode(req.path.substr(10));
      std::lock_guard lock(mu_);
      auto it = clusters_.find(call.detail);
      if (!ok) {
        resp = JsonError(403, "UnrecognizedClientException", why);
      } else if (it == clusters_.end()) {
        resp = JsonError(404, "ResourceNotFoundException",
                         "No cluster found for name: " + call.detail);
      } else {
        // The CA certificate is sent as base64 of the PEM text, the form EKS uses, so a client has
        // to decode it before use.
        platform::json::Json body = {
            {"cluster",
             {{"name", call.detail},
              {"endpoint", it->second.first},
              {"certificateAuthority",
               {{"data", platform::core::Base64Encode(it->second.second)}}}}}};
        resp = {200, {{"Content-Type", "application/json"}}, body.dump()};
      }
    } else {
      // The action stays empty here, so an unknown operation shows up in the log without a name.
      resp = JsonError(400, "UnknownOperationException", "unknown operation");
    }
  }
  {
    // Overrides come last, so the call is logged and its effects remain, such as an issued key or
    // a stored ciphertext, even when the answer is replaced. The replacement is sent as JSON
    // content whatever the action.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (auto it = overrides_.find(call.action); it != overrides_.end()) {
      resp = {it->second.first, {{"Content-Type", "application/json"}}, it->second.second};
    }
  }
  (void)w.Send(resp);
}

}  // namespace test::cloud
