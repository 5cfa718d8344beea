// Choosing a proxy from the environment the way command-line tools and Go
// programs do: HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs (either
// case), and NO_PROXY naming hosts, domains and networks that go direct.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/url.h"

namespace platform::http {

using EnvLookup = std::function<std::string(const char* name)>;

// The process environment.
std::string GetEnv(const char* name);

// The proxy URL for `target`, or "" for a direct connection. Requests to
// "localhost" and loopback addresses never go through a proxy.
std::string ProxyFromEnvironment(const URL& target, const EnvLookup& env = GetEnv);

// True when `no_proxy` (comma-separated: "*", "host", ".domain", "domain",
// "host:port", an IP address or a CIDR network) says `target` goes direct.
bool MatchesNoProxy(const URL& target, std::string_view no_proxy);

}  // namespace platform::http
