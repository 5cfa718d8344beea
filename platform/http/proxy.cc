#include "platform/http/proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/core/strings.h"

namespace platform::http {
namespace {

using platform::core::Split;
using platform::core::ToLower;
using platform::core::TrimSpace;

struct IP {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IP> ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = ParseIP(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoop6;
}

bool InNetwork(const IP& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  auto net = ParseIP(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  int max = ip.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > max) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::string DefaultPort(const URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

}  // namespace

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool MatchesNoProxy(const URL& target, std::string_view no_proxy) {
  std::string host = ToLower(target.Hostname());
  std::string port = DefaultPort(target);
  auto ip = ParseIP(host);
  for (const std::string& raw : Split(no_proxy, ",")) {
    std::string entry = ToLower(TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InNetwork(*ip, entry)) return true;
      continue;
    }
    // An optional ":port" restricts the entry to that port.
    std::string entry_port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (size_t colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto entry_ip = ParseIP(entry)) {
      if (ip && ip->family == entry_ip->family && ip->bytes == entry_ip->bytes) return true;
      continue;
    }
    std::string domain = entry.front() == '.' ? entry.substr(1) : entry;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string ProxyFromEnvironment(const URL& target, const EnvLookup& env) {
  if (IsLoopback(ToLower(target.Hostname()))) return "";
  std::string proxy = target.scheme == "https" ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                                               : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (MatchesNoProxy(target, FirstSet(env, "NO_PROXY", "no_proxy"))) return "";
  // A bare "host:port" means an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = fmt::format("http://{}", proxy);
  return proxy;
}

}  // namespace platform::http
