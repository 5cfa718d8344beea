// The two response headers the registry protocol steers clients with:
// WWW-Authenticate challenges and Link pagination.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform::oci {

struct Challenge {
  std::string scheme;                         // lower case: "basic", "bearer"
  std::map<std::string, std::string> params;  // lower-case names: "realm", "service", ...
};

// `Bearer realm="https://auth",service="reg",scope="a b"` and the like; an
// empty scheme when the header is empty.
Challenge ParseChallenge(std::string_view header);

// The target of the link with rel="next" among `<url>; rel="next", <...>`,
// or "" when there is none.
std::string NextLink(std::string_view header);

}  // namespace platform::oci
