/*
 * Turns a list of option closures into one Options record and derives the HTTP settings for cloud
 * calls from it. Each With function stores its argument in a closure that assigns it to a field,
 * so nothing changes until Apply runs the list front to back. Because the closures copy what they
 * hold, a list can be copied, extended with overriding entries and applied repeatedly.
 */
#include "pkg/auth/options.h"

#include <fstream>
#include <sstream>

#include "pkg/auth/settings.h"
#include "platform/core/files.h"
#include "platform/http/proxy.h"

namespace pkg::auth {

void Options::Apply(const OptionList& opts) {
  for (const Option& opt : opts) opt(*this);
}

// With a namespace set, either name is enough: namespace "ns" with an empty name still gives true
// when the process-wide settings hold a default service account, so call this after those are set.
bool Options::ShouldGetServiceAccountToken() const {
  return !service_account_namespace.empty() &&
         (!service_account_name.empty() || !GetDefaultServiceAccount().empty());
}

platform::http::ClientOptions Options::HTTPClientOptions() const {
  platform::http::ClientOptions o;
  o.timeout = kCloudCallTimeout;
  // Tests whether a proxy was given, not its text, so an explicitly set empty URL still does not
  // request the environment's proxy.
  if (proxy_url) {
    o.proxy = *proxy_url;
  } else {
    o.proxy_from_environment = true;
  }
  // Like other cloud tools, SSL_CERT_FILE replaces the system's roots and
  // SSL_CERT_DIR adds a directory of them.
  if (std::string file = platform::http::GetEnv("SSL_CERT_FILE"); !file.empty()) {
    if (auto text = platform::core::ReadFile(file); text.ok()) o.tls.ca_pem = std::move(*text);
  }
  if (std::string dir = platform::http::GetEnv("SSL_CERT_DIR"); !dir.empty()) {
    // SSL_CERT_DIR may be a colon-separated list, of which the first entry is used: "/a:/b" gives
    // "/a". Without a colon, find returns npos and the whole value is kept.
    o.tls.ca_dir = dir.substr(0, dir.find(':'));
  }
  return o;
}

platform::http::Client Options::GetHTTPClient() const {
  return platform::http::Client(HTTPClientOptions());
}

Options ApplyOptions(const OptionList& opts) {
  Options o;
  o.Apply(opts);
  return o;
}

Option WithClient(std::shared_ptr<KubeClient> client) {
  return [client = std::move(client)](Options& o) { o.client = client; };
}
Option WithCache(pkg::cache::TokenCache cache, pkg::cache::InvolvedObject involved) {
  return [cache = std::move(cache), involved = std::move(involved)](Options& o) {
    o.cache = cache;
    o.involved_object = involved;
  };
}
Option WithServiceAccountName(std::string name) {
  return [name = std::move(name)](Options& o) { o.service_account_name = name; };
}
Option WithServiceAccountNamespace(std::string ns) {
  return [ns = std::move(ns)](Options& o) { o.service_account_namespace = ns; };
}
Option WithAudiences(std::vector<std::string> audiences) {
  return [audiences = std::move(audiences)](Options& o) { o.audiences = audiences; };
}
Option WithScopes(std::vector<std::string> scopes) {
  return [scopes = std::move(scopes)](Options& o) { o.scopes = scopes; };
}
Option WithSTSRegion(std::string region) {
  return [region = std::move(region)](Options& o) { o.sts_region = region; };
}
Option WithSTSEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](Options& o) { o.sts_endpoint = endpoint; };
}
Option WithProxyURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.proxy_url = url; };
}
Option WithCAData(std::string pem) {
  return [pem = std::move(pem)](Options& o) { o.ca_data = pem; };
}
Option WithClusterResource(std::string resource) {
  return [resource = std::move(resource)](Options& o) { o.cluster_resource = resource; };
}
Option WithClusterAddress(std::string address) {
  return [address = std::move(address)](Options& o) { o.cluster_address = address; };
}

}  // namespace pkg::auth
