#include "pkg/auth/address.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/core/strings.h"
#include "platform/http/url.h"

namespace pkg::auth {

using platform::core::Error;

Error MatchClusterAddress(std::string_view specified, std::string_view endpoint,
                          std::string_view what) {
  auto want = ParseClusterAddress(specified);
  if (!want.ok()) {
    return Error::Wrapf(want.error(), "failed to parse specified cluster address '{}'", specified);
  }
  auto got = ParseClusterAddress(endpoint);
  if (!got.ok()) return Error::Wrapf(got.error(), "failed to parse {} '{}'", what, endpoint);
  if (*want != *got) {
    return Error::Format("{} '{}' does not match specified address: '{}'", what, endpoint,
                         specified);
  }
  return Error();
}

Result<std::string> ParseClusterAddress(std::string_view address) {
  if (address.empty()) return Error::New("empty address");
  // Only a real "scheme://" prefix counts: a host name may well begin with
  // "http" ("httpd.internal:6443").
  static const RE2 kScheme("^[A-Za-z][A-Za-z0-9+.-]*://");
  std::string text(address);
  if (!RE2::PartialMatch(text, kScheme)) text = "https://" + text;
  auto url = platform::http::ParseURL(text);
  if (!url.ok()) {
    return Error::Wrapf(url.error(), "failed to parse Kubernetes API server address '{}'", text);
  }
  if (url->scheme != "https") {
    return Error::Format("the Kubernetes API server address '{}' must use https scheme", text);
  }
  if (url->host.empty()) {
    return Error::Format("failed to parse Kubernetes API server address '{}': missing host", text);
  }
  std::string host = platform::core::ToLower(url->host);
  if (url->Port().empty()) host += ":443";
  return "https://" + host;
}

namespace {

// host[:port]: DNS labels or a bracketed IPv6 address, then digits.
constexpr char kRegistryHost[] =
    R"((?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*|)"
    R"(\[[0-9a-fA-F:]+\])(?::[0-9]+)?)";

}  // namespace

Result<std::string> GetRegistryFromArtifactRepository(std::string_view repository) {
  std::string received(repository);
  auto invalid = [&] {
    return Error::Format("failed to parse artifact repository '{}': invalid reference format",
                         received);
  };
  if (repository.ends_with('/')) repository.remove_suffix(1);
  if (repository.find('/') == std::string_view::npos) {
    // The whole text is the registry; it goes into URLs and is matched
    // against cloud registry names, so it must be a host and nothing else.
    static const RE2 kHost(kRegistryHost);
    if (!RE2::FullMatch(repository, kHost)) return invalid();
    return std::string(repository);
  }
  // Reference grammar: [host[:port]/]path[:tag][@digest].
  static const RE2 kReference(
      std::string("(?:(") + kRegistryHost + ")/)?" +
      R"(([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*))"
      R"((?::[\w][\w.-]{0,127})?(?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})?)");
  std::string host, path;
  std::string text(repository);
  if (!RE2::FullMatch(text, kReference, &host, &path)) return invalid();
  // The first component is a registry only when it looks like a host.
  if (!host.empty() && host.find('.') == std::string::npos && host.find(':') == std::string::npos &&
      host != "localhost" && host != platform::core::ToLower(host)) {
    return Error::Format(
        "failed to parse artifact repository '{}': repository name must be "
        "lowercase",
        received);
  }
  if (host.empty() || (host.find('.') == std::string::npos && host.find(':') == std::string::npos &&
                       host != "localhost")) {
    return std::string("index.docker.io");
  }
  return host;
}

}  // namespace pkg::auth
