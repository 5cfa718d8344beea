/*
 * Sends one JSON request with a bearer token and returns the decoded bytes of one field of the
 * reply, for encrypting as well as decrypting callers, since both get their result as base64.
 */
#include "velmont/internal/decryptor/bearer_call.h"

#include "pkg/auth/options.h"
#include "platform/core/base64.h"
#include "platform/http/client.h"

namespace velmont::internal::decryptor {

using platform::core::Error;
using platform::core::Result;
using Json = platform::json::Json;

namespace {

std::string Text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<std::string> UnwrapWithBearerToken(const platform::core::Context& ctx,
                                          const std::string& url, const std::string& token,
                                          const Json& body, const char* key_field,
                                          const char* error_field) {
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  platform::http::Client client = pkg::auth::Options().GetHTTPClient();
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // A body that is not JSON gives a discarded value instead of an exception, so an HTML error page
  // from a proxy still ends as an error with its status.
  Json out = Json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    std::string word;
    if (out.is_object() && out.contains("error") && out["error"].is_object()) {
      word = Text(out["error"], error_field);
    }
    return Error::New("status " + std::to_string(resp->status) + (word.empty() ? "" : " " + word));
  }
  // A missing or non-text field is decoded as "" and ends in the same "malformed answer" as broken
  // base64 or an empty result.
  auto plain = platform::core::Base64Decode(out.is_object() ? Text(out, key_field) : "");
  if (!plain.ok() || plain->empty()) return Error::New("malformed answer");
  return plain;
}

}  // namespace velmont::internal::decryptor
