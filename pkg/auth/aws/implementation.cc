/*
 * Carries out the AWS calls over plain HTTP requests and finds the process's own credentials. A
 * call picks its base URL from the options or the resolver, builds a request, sends it with a
 * client made for that call and reads the XML or JSON answer into optional fields. Calls to EKS
 * and ECR go through one signing helper, while the STS web identity exchange is unsigned and the
 * caller identity URL is only presigned. Transport failures and refused answers become errors, but
 * a 200 answer lacking the expected data gives an empty result that the caller must check.
 */
#include "pkg/auth/aws/implementation.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace pkg::auth::aws {
namespace {

using platform::core::Error;
using platform::core::ReadFile;
using platform::http::GetEnv;
using platform::http::Request;
using platform::http::Response;

// The text of the first <tag>...</tag> in `xml`, entities decoded.
std::optional<std::string> XmlText(std::string_view xml, std::string_view tag) {
  // Matches the bare tag only, so an element written with attributes is not found. A missing or
  // unclosed element gives nullopt, while "<Code></Code>" gives an empty string. The first match
  // at any depth wins, so callers narrow the text beforehand when a tag name could occur twice.
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = xml.substr(start, end - start);
  std::string out;
  // One pass, so decoded text is never decoded again: "&amp;lt;" becomes "&lt;" and not "<".
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.substr(i, entity.size()) == entity) {
        out += c;
        // The loop's own ++i takes the last step: for "&lt;" at 0, i becomes 3 here and 4 on the
        // next round.
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    // An entity outside the table, such as "&#10;", stays as written: the ampersand is kept and
    // the rest is copied as ordinary characters.
    if (!matched) out += '&';
  }
  return out;
}

// "operation error STS: AssumeRoleWithWebIdentity, https response error
// StatusCode: 403, api error AccessDenied: not allowed".
Error ResponseError(std::string_view service, std::string_view op, const Response& resp) {
  // The error format is found by probing the body, not from the service: XML first, then JSON,
  // then a header. Each step runs only while no better source of the code was found, and a code is
  // always filled in so the message keeps its shape.
  std::string code, message;
  if (auto c = XmlText(resp.body, "Code")) {
    code = *c;
    message = XmlText(resp.body, "Message").value_or("");
  } else {
    // The last argument turns parse exceptions off. An HTML or empty body then gives a discarded
    // value, which is not an object, and the header below is tried.
    auto j = platform::json::Json::parse(resp.body, nullptr, false);
    if (j.is_object()) {
      if (j.contains("__type") && j["__type"].is_string()) {
        code = j["__type"].get<std::string>();
        // Drops a namespace in front of the name: "com.example#AccessDenied" becomes
        // "AccessDenied".
        if (size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
      }
      // Both spellings occur; when a body has both, "Message" is read last and wins.
      for (const char* key : {"message", "Message"}) {
        if (j.contains(key) && j[key].is_string()) message = j[key].get<std::string>();
      }
    }
  }
  if (code.empty()) {
    code = resp.Header("X-Amzn-ErrorType");
    // Text after a colon is cut: "NotFound:details" becomes "NotFound". Without a colon, find
    // gives npos and substr keeps the whole value.
    code = code.substr(0, code.find(':'));
  }
  if (code.empty()) code = "UnknownError";
  return Error::Format(
      "operation error {}: {}, https response error StatusCode: {}, api error {}: {}", service, op,
      resp.status, code, message);
}

// For failures before any answer arrived, in signing or transport; ResponseError covers answers
// with a status other than 200.
Error CallError(std::string_view service, std::string_view op, const Error& cause) {
  return Error::Wrapf(cause, "operation error {}: {}", service, op);
}

// Absent, null and wrongly typed values all give nullopt, so callers need one test. A discarded
// parse result may be passed in as well, since it fails is_object.
std::optional<std::string> JsonString(const platform::json::Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

// The number may carry a fraction, which is kept: 1.5 becomes 1500000000 nanoseconds. A missing or
// non-numeric value gives nullopt.
std::optional<Time> EpochSeconds(const platform::json::Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return std::nullopt;
  double secs = j[key].get<double>();
  if (!(secs > -1e12 && secs < 1e12)) return std::nullopt;
  return Time(std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9)));
}

// Missing and unparsable text both give nullopt, so a bad timestamp does not fail the call that
// carried it.
std::optional<Time> IsoTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = platform::core::ParseRFC3339(*text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Holds nothing but the resolver, which is set at construction and only read by the const methods.
// Regions, credentials and HTTP settings arrive with each call.
class DefaultImplementation : public Implementation {
 public:
  // A null resolver is replaced here so that Endpoint can call resolve_ unchecked; calling an
  // empty std::function throws.
  explicit DefaultImplementation(EndpointResolver resolve)
      : resolve_(resolve ? std::move(resolve) : EndpointResolver(DefaultEndpoint)) {}

  // Sent unsigned because the web identity token in the body is itself the proof of identity. It
  // therefore works before any AWS credentials exist, and opts.credentials is not read.
  Result<STSCredentials> AssumeRoleWithWebIdentity(const Context& ctx,
                                                   const AssumeRoleWithWebIdentityRequest& in,
                                                   const ClientOptions& opts) const override {
    const char* op = "AssumeRoleWithWebIdentity";
    // The region serves only to build the host name, so a base endpoint makes it unnecessary. With
    // neither, the default resolver would produce a host with an empty label.
    if (opts.region.empty() && opts.base_endpoint.empty()) {
      return Error::Format(
          "operation error STS: {}, failed to resolve service endpoint, an AWS "
          "region is required, but was not found",
          op);
    }
    Request req;
    req.method = "POST";
    req.url = Endpoint("sts", opts) + "/";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    req.body = platform::http::EncodeQuery({{"Action", "AssumeRoleWithWebIdentity"},
                                            {"RoleArn", in.role_arn},
                                            {"RoleSessionName", in.role_session_name},
                                            {"Version", "2011-06-15"},
                                            {"WebIdentityToken", in.web_identity_token}});
    platform::http::Client client(opts.http);
    auto resp = client.Do(ctx, req);
    if (!resp.ok()) return CallError("STS", op, resp.error());
    if (resp->status != 200) return ResponseError("STS", op, *resp);
    STSCredentials out;
    auto creds_start = resp->body.find("<Credentials>");
    // A 200 answer without this element returns all fields unset and no error; the caller has to
    // test them.
    if (creds_start == std::string::npos) return out;
    // Searching from the opening tag onward keeps an element of the same name earlier in the
    // answer from being picked up.
    std::string_view creds = std::string_view(resp->body).substr(creds_start);
    out.access_key_id = XmlText(creds, "AccessKeyId");
    out.secret_access_key = XmlText(creds, "SecretAccessKey");
    out.session_token = XmlText(creds, "SessionToken");
    out.expiration = IsoTime(XmlText(creds, "Expiration"));
    return out;
  }

  Result<ClusterDescription> DescribeCluster(const Context& ctx, const std::string& name,
                                             const ClientOptions& opts) const override {
    Request req;
    // The name is escaped because it becomes a single segment of the path.
    req.url = fmt::format("{}/clusters/{}", Endpoint("eks", opts),
                          platform::http::EscapePathSegment(name));
    auto resp = Signed(ctx, req, opts, "eks", "EKS", "DescribeCluster");
    if (!resp.ok()) return resp.error();
    ClusterDescription out;
    auto j = platform::json::Json::parse(resp->body, nullptr, false);
    // An unreadable body or a missing cluster object leaves has_cluster false rather than failing,
    // so the caller can word the error with the cluster it asked for.
    if (!j.is_object() || !j.contains("cluster") || !j["cluster"].is_object()) return out;
    const auto& cluster = j["cluster"];
    out.has_cluster = true;
    out.endpoint = JsonString(cluster, "endpoint");
    // The check must come before the lookup: cluster is a const reference, and a const operator[]
    // on an absent key is undefined.
    if (cluster.contains("certificateAuthority")) {
      out.certificate_authority_data = JsonString(cluster["certificateAuthority"], "data");
    }
    return out;
  }

  Result<AuthorizationTokenOutput> GetAuthorizationToken(const Context& ctx,
                                                         const ClientOptions& opts) const override {
    return AuthToken(ctx, opts, "ecr", "ECR",
                     "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken");
  }

  // Differs from the private registry call in host, signing name and target. The answer differs
  // too, with one object in place of an array, which AuthToken evens out.
  Result<AuthorizationTokenOutput> GetPublicAuthorizationToken(
      const Context& ctx, const ClientOptions& opts) const override {
    return AuthToken(ctx, opts, "ecr-public", "ECR PUBLIC",
                     "SpencerFrontendService.GetAuthorizationToken");
  }

  // The first configured source wins, and the order of the blocks is the precedence. A web
  // identity file or container endpoint that is configured but fails ends the search with an
  // error, whereas a missing or incomplete shared credentials file lets it go on.
  Result<Config> LoadDefaultConfig(const Context& ctx, const LoadOptions& opts) const override {
    Config config;
    config.region = opts.region;
    // Environment keys.
    std::string key = GetEnv("AWS_ACCESS_KEY_ID");
    std::string secret = GetEnv("AWS_SECRET_ACCESS_KEY");
    // Both halves are needed; a key ID without its secret is passed over and the next source is
    // tried.
    if (!key.empty() && !secret.empty()) {
      config.credentials = {key, secret, GetEnv("AWS_SESSION_TOKEN"), std::nullopt};
      return config;
    }
    // Web identity token file (IRSA).
    std::string token_file = GetEnv("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::string role = GetEnv("AWS_ROLE_ARN");
    if (!token_file.empty() && !role.empty()) {
      auto token = ReadFile(token_file);
      if (!token.ok()) {
        return Error::Wrap(token.error(),
                           "failed to refresh cached credentials, failed to "
                           "retrieve credentials");
      }
      std::string session = GetEnv("AWS_ROLE_SESSION_NAME");
      if (session.empty()) {
        // STS requires a session name, so one is made from the clock when the environment gives
        // none.
        session = fmt::format("quarvel-{}", platform::core::Now().time_since_epoch().count());
      }
      // The credentials stay empty because this exchange is what obtains them.
      ClientOptions sts{opts.region, opts.base_endpoint, opts.http, {}};
      // The file's text is trimmed because a trailing newline would be encoded into the request as
      // part of the token.
      auto creds = AssumeRoleWithWebIdentity(
          ctx, {role, session, std::string(platform::core::TrimSpace(*token))}, sts);
      if (!creds.ok()) {
        return Error::Wrap(creds.error(),
                           "failed to refresh cached credentials, failed to retrieve credentials");
      }
      config.credentials = std::move(creds.value());
      return config;
    }
    // Shared credentials file, static keys of the profile.
    if (auto shared = SharedCredentials()) {
      config.credentials = *shared;
      return config;
    }
    // Container credentials (ECS, EKS Pod Identity).
    std::string full = GetEnv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    std::string relative = GetEnv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    if (!full.empty() || !relative.empty()) {
      return ContainerCredentials(ctx, opts,
                                  full.empty() ? "http://169.254.170.2" + relative : full, config);
    }
    // The instance's role (IMDSv2), unless switched off.
    if (platform::core::ToLower(GetEnv("AWS_EC2_METADATA_DISABLED")) != "true") {
      // Returned whether it succeeds or not, so the general error below appears only when the
      // metadata service is switched off.
      return InstanceCredentials(ctx, opts, config);
    }
    return Error::New(
        "failed to refresh cached credentials, no credentials found in the environment, a web "
        "identity token file, the shared credentials file or the container credentials endpoint");
  }

  // Nothing is sent here; the result is a URL that someone else will call. The cluster name goes
  // in as a signed header, so whoever uses the URL must send the same header and value or the
  // signature fails. The 900 seconds must agree with the expiry that Provider::NewRESTConfig
  // computes.
  Result<std::string> PresignGetCallerIdentity(const Context&, const std::string& cluster_name,
                                               const ClientOptions& opts) const override {
    std::string url = Endpoint("sts", opts) + "/?Action=GetCallerIdentity&Version=2011-06-15";
    return platform::cloud::PresignV4("GET", url, {{"x-k8s-aws-id", cluster_name}},
                                      opts.credentials, opts.region, "sts",
                                      std::chrono::seconds(900), platform::core::Now());
  }

 private:
  // A base endpoint replaces the resolver for whatever service is asked, so options carrying an
  // STS endpoint must not be reused for EKS or ECR.
  std::string Endpoint(const std::string& service, const ClientOptions& opts) const {
    if (!opts.base_endpoint.empty()) return opts.base_endpoint;
    return resolve_(service, opts.region);
  }

  // Takes the request by value because signing changes it. Signing comes right before sending: a
  // later change to the URL, signed headers or body would no longer match the signature.
  // signing_name enters the signature, while service and op only word the errors.
  Result<Response> Signed(const Context& ctx, Request req, const ClientOptions& opts,
                          const char* signing_name, const char* service, const char* op) const {
    if (Error err = platform::cloud::SignV4(req, opts.credentials, opts.region, signing_name,
                                            platform::core::Now())) {
      return CallError(service, op, err);
    }
    platform::http::Client client(opts.http);
    auto resp = client.Do(ctx, req);
    if (!resp.ok()) return CallError(service, op, resp.error());
    // Callers parse the body without looking at the status again, so anything but 200 must stop
    // here.
    if (resp->status != 200) return ResponseError(service, op, *resp);
    return resp;
  }

  // signing_name also selects the host, so it must be a service name the resolver knows.
  Result<AuthorizationTokenOutput> AuthToken(const Context& ctx, const ClientOptions& opts,
                                             const char* signing_name, const char* service,
                                             const char* target) const {
    Request req;
    req.method = "POST";
    req.url = Endpoint(signing_name, opts) + "/";
    // The JSON 1.1 protocol posts every operation to "/", so this target header is what names the
    // operation.
    req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}};
    // An operation without input still needs a JSON object as its body.
    req.body = "{}";
    auto resp = Signed(ctx, req, opts, signing_name, service, "GetAuthorizationToken");
    if (!resp.ok()) return resp.error();
    AuthorizationTokenOutput out;
    auto j = platform::json::Json::parse(resp->body, nullptr, false);
    // The empty list is not an error here; the caller reports that no authorization data came
    // back.
    if (!j.is_object() || !j.contains("authorizationData")) return out;
    auto read = [](const platform::json::Json& d) {
      return AuthorizationData{JsonString(d, "authorizationToken"), EpochSeconds(d, "expiresAt")};
    };
    const auto& data = j["authorizationData"];
    // The private registry answers with an array and the public one with a single object. Both end
    // up in the vector, so callers handle one shape.
    if (data.is_array()) {
      for (const auto& d : data) out.authorization_data.push_back(read(d));
    } else if (data.is_object()) {
      out.authorization_data.push_back(read(data));
    }
    return out;
  }

  // Reads one profile from the INI-style file. No home directory, an unreadable file and an
  // incomplete profile all give nullopt, which tells the chain to try its next source.
  static std::optional<STSCredentials> SharedCredentials() {
    std::string path = GetEnv("AWS_SHARED_CREDENTIALS_FILE");
    if (path.empty()) {
      std::string home = GetEnv("HOME");
      if (home.empty()) return std::nullopt;
      path = home + "/.aws/credentials";
    }
    auto text = ReadFile(path);
    if (!text.ok()) return std::nullopt;
    std::string profile = GetEnv("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    std::string section;
    std::map<std::string, std::string> values;
    for (const std::string& raw : platform::core::Split(*text, "\n")) {
      std::string line(platform::core::TrimSpace(raw));
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        // The inner text is trimmed, so "[ default ]" also names the default profile.
        section = std::string(platform::core::TrimSpace(line.substr(1, line.size() - 2)));
        continue;
      }
      size_t eq = line.find('=');
      // Lines ahead of the first header have an empty section, which never equals the profile
      // because that is non-empty by now.
      if (section != profile || eq == std::string::npos) continue;
      // Splitting at the first "=" leaves later ones in the value: "aws_session_token = ab=="
      // stores "ab==". A repeated key overwrites the earlier value.
      values[std::string(platform::core::TrimSpace(line.substr(0, eq)))] =
          std::string(platform::core::TrimSpace(line.substr(eq + 1)));
    }
    // operator[] adds an empty string for an absent key, so missing and blank values are treated
    // alike.
    if (values["aws_access_key_id"].empty() || values["aws_secret_access_key"].empty()) {
      return std::nullopt;
    }
    STSCredentials c{values["aws_access_key_id"], values["aws_secret_access_key"], std::nullopt,
                     std::nullopt};
    if (!values["aws_session_token"].empty()) c.session_token = values["aws_session_token"];
    return c;
  }

  // config arrives by value with the region already set; only its credentials are filled in.
  static Result<Config> ContainerCredentials(const Context& ctx, const LoadOptions& opts,
                                             const std::string& url, Config config) {
    Request req;
    req.url = url;
    std::string auth = GetEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    // The file takes precedence over the variable, and a named file that cannot be read is an
    // error rather than a return to the variable.
    if (std::string file = GetEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      auto text = ReadFile(file);
      if (!text.ok()) return Error::Wrap(text.error(), "failed to load container credentials");
      auth = std::string(platform::core::TrimSpace(*text));
    }
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    platform::http::ClientOptions http = opts.http;
    // The default host is a link-local address that only this machine can reach, so a request sent
    // through a proxy would not arrive there.
    http.proxy.clear();
    http.proxy_from_environment = false;
    platform::http::Client client(http);
    auto resp = client.Do(ctx, req);
    if (!resp.ok()) return Error::Wrap(resp.error(), "failed to load container credentials");
    if (resp->status != 200) {
      return Error::Format("failed to load container credentials: status code {}", resp->status);
    }
    auto j = platform::json::Json::parse(resp->body, nullptr, false);
    auto key = JsonString(j, "AccessKeyId");
    auto secret = JsonString(j, "SecretAccessKey");
    if (!key || !secret) {
      return Error::New(
          "failed to load container credentials: answer has no AccessKeyId or "
          "SecretAccessKey");
    }
    config.credentials = {key, secret, JsonString(j, "Token"),
                          IsoTime(JsonString(j, "Expiration"))};
    return config;
  }

  // IMDSv2: a session token, the role name, then the role's credentials.
  static Result<Config> InstanceCredentials(const Context& ctx, const LoadOptions& opts,
                                            Config config) {
    std::string endpoint = GetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty()) endpoint = "http://169.254.169.254";
    while (endpoint.ends_with('/')) endpoint.pop_back();
    platform::http::ClientOptions http = opts.http;
    http.proxy.clear();
    http.proxy_from_environment = false;
    // Away from EC2 nothing may answer at this address, and a short limit keeps the last step of
    // the chain from stalling.
    http.connect_timeout = std::chrono::seconds(1);
    platform::http::Client client(http);
    // Gives each failure below the same prefix, so the cause alone tells which of the three
    // requests failed.
    auto fail = [](const Error& cause) {
      return Error::Wrap(cause, "failed to refresh cached credentials, no EC2 IMDS role found");
    };
    auto token = client.Do(ctx, {.method = "PUT",
                                 .url = endpoint + "/latest/api/token",
                                 .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}});
    if (!token.ok()) return fail(token.error());
    if (token->status != 200) return fail(Error::Format("token status code {}", token->status));
    // The session token must accompany both requests that follow.
    std::vector<std::pair<std::string, std::string>> auth = {
        {"X-aws-ec2-metadata-token", std::string(platform::core::TrimSpace(token->body))}};
    std::string base = endpoint + "/latest/meta-data/iam/security-credentials/";
    auto roles = client.Do(ctx, {.url = base, .headers = auth});
    if (!roles.ok()) return fail(roles.error());
    std::string_view listing = roles->body;
    // Takes the first line: "role-a\nrole-b" gives "role-a", and without a newline the whole body
    // is used. An error page may land here too, which is why the status is tested before role is
    // used.
    std::string role(platform::core::TrimSpace(listing.substr(0, listing.find('\n'))));
    if (roles->status != 200 || role.empty()) {
      return fail(Error::Format("role list status code {}", roles->status));
    }
    auto creds =
        client.Do(ctx, {.url = base + platform::http::EscapePathSegment(role), .headers = auth});
    if (!creds.ok()) return fail(creds.error());
    auto j = platform::json::Json::parse(creds->body, nullptr, false);
    auto key = JsonString(j, "AccessKeyId");
    auto secret = JsonString(j, "SecretAccessKey");
    if (creds->status != 200 || !key || !secret) {
      return fail(
          Error::Format("credentials status code {}, or AccessKeyId or SecretAccessKey "
                        "missing",
                        creds->status));
    }
    config.credentials = {key, secret, JsonString(j, "Token"),
                          IsoTime(JsonString(j, "Expiration"))};
    return config;
  }

  EndpointResolver resolve_;
};

}  // namespace

namespace {

// The DNS suffix of the partition a region belongs to.
std::string_view PartitionDNSSuffix(std::string_view region) {
  // Each prefix ends in its dash, so "us-isob-east-1" does not match "us-iso-" and the order of
  // the tests is free. Regions matching none of them get the common suffix.
  if (region.starts_with("cn-")) return "amazonaws.com.cn";
  if (region.starts_with("us-isob-")) return "sc2s.sgov.gov";
  if (region.starts_with("us-isof-")) return "csp.hci.ic.gov";
  if (region.starts_with("us-iso-")) return "c2s.ic.gov";
  if (region.starts_with("eu-isoe-")) return "cloud.adc-e.uk";
  return "amazonaws.com";
}

}  // namespace

std::string DefaultEndpoint(const std::string& service, const std::string& region) {
  std::string_view suffix = PartitionDNSSuffix(region);
  if (service == "ecr") return fmt::format("https://api.ecr.{}.{}", region, suffix);
  if (service == "ecr-public") return fmt::format("https://api.ecr-public.{}.{}", region, suffix);
  return fmt::format("https://{}.{}.{}", service, region, suffix);
}

std::shared_ptr<const Implementation> NewDefaultImplementation(EndpointResolver resolve) {
  return std::make_shared<DefaultImplementation>(std::move(resolve));
}

}  // namespace pkg::auth::aws
