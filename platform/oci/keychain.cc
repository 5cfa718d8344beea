/*
 * Loads registry credentials from Docker config secrets and finds the entry for a repository.
 * FromSecrets normalizes each key into host, port and path and sorts the entries; Resolve returns
 * the first one that fits, so the sort order decides which wins. One undecodable entry fails the
 * whole load.
 */
#include "platform/oci/keychain.h"

#include <algorithm>

#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace platform::oci {

using core::Error;
using core::Result;

namespace {

// The views point into `host`, which must outlive them.
std::vector<std::string_view> Labels(std::string_view host) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    out.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return out;
}

Result<Credentials> ReadEntry(const json::Json& entry) {
  Credentials c;
  if (!entry.is_object()) return c;
  auto text = [&](const char* name) {
    auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.username = text("username");
  c.password = text("password");
  c.identity_token = text("identitytoken");
  // A filled "auth" overrides the separate username and password. It is split at the first colon,
  // so "user:pa:ss" gives the password "pa:ss".
  if (std::string auth = text("auth"); !auth.empty()) {
    auto decoded = core::Base64Decode(auth);
    if (!decoded) return decoded.error();
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Error::New("invalid auth configuration file");
    c.username = decoded->substr(0, colon);
    c.password = decoded->substr(colon + 1);
  }
  return c;
}

}  // namespace

Result<Keychain> Keychain::FromSecrets(const std::vector<DockerConfigSecret>& secrets) {
  Keychain out;
  for (const auto& secret : secrets) {
    json::Json entries;
    // When a secret has both keys, this one is used and the older format is ignored. Here the
    // entries sit under "auths"; in the older one they are the document itself.
    if (auto it = secret.data.find(".dockerconfigjson"); it != secret.data.end()) {
      auto doc = json::Json::parse(it->second, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        return Error::New("failed to decode .dockerconfigjson: invalid JSON");
      }
      entries = doc.value("auths", json::Json::object());
    } else if (auto it2 = secret.data.find(".dockercfg"); it2 != secret.data.end()) {
      entries = json::Json::parse(it2->second, nullptr, false);
      if (entries.is_discarded()) return Error::New("failed to decode .dockercfg: invalid JSON");
    }
    // A secret with neither key leaves `entries` null and is skipped.
    if (!entries.is_object()) continue;
    for (const auto& [key, value] : entries.items()) {
      std::string address = key;
      if (!address.starts_with("https://") && !address.starts_with("http://")) {
        address = "https://" + address;
      }
      auto url = http::ParseURL(address);
      if (!url) {
        return Error::Wrapping(
            fmt::format("Entry {} in dockercfg invalid ({})", core::Quote(key), url.error().text()),
            url.error());
      }
      std::string path = url->path;
      // An API version prefix is not part of the repository path: "/v1/" becomes "/" and then
      // empty, so the entry covers the whole host.
      if (path.starts_with("/v2/") || path.starts_with("/v1/")) path = path.substr(3);
      while (path.starts_with("/")) path.erase(0, 1);
      auto credentials = ReadEntry(value);
      if (!credentials) return credentials.error();
      Entry e;
      e.hostname = url->Hostname();
      e.port = url->Port();
      e.path = path;
      e.key = path.empty() ? url->host : url->host + "/" + path;
      e.credentials = std::move(*credentials);
      out.entries_.push_back(std::move(e));
    }
  }
  // Descending order puts a longer path before its own prefix: "reg/a/b", "reg/a", "reg". For
  // equal keys the stable sort keeps the order of the secrets, so the earlier one wins.
  std::stable_sort(out.entries_.begin(), out.entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.key > b.key; });
  return out;
}

Credentials Keychain::Resolve(const Repository& repository) const {
  auto target = http::ParseURL("https://" + repository.registry);
  if (!target) return {};
  std::string hostname = target->Hostname();
  std::string port = target->Port();
  auto target_labels = Labels(hostname);
  for (const Entry& e : entries_) {
    if (e.port != port) continue;
    auto labels = Labels(e.hostname);
    // Equal label counts keep a "*" from spanning dots: "*.b.io" fits "a.b.io" but not "x.a.b.io".
    if (labels.size() != target_labels.size()) continue;
    bool hosts_match = true;
    for (size_t i = 0; i < labels.size() && hosts_match; ++i) {
      hosts_match = GlobMatch(labels[i], target_labels[i]);
    }
    if (!hosts_match) continue;
    // An empty entry path is a prefix of every path, so a host-only entry serves as the fallback.
    if (!repository.path.starts_with(e.path)) continue;
    return e.credentials;
  }
  return {};
}

}  // namespace platform::oci
