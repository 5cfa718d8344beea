/*
 * Checks ParseImageReference against a table of accepted and refused images, comparing either the
 * canonical name or the error text, and then checks that the insecure flag reaches the parsed
 * repository.
 */
#include "drisken/internal/registry/image.h"

#include <gtest/gtest.h>

namespace drisken::registry {
namespace {

TEST(ParseImageReferenceTest, AcceptsRepositoriesOnly) {
  // A sha256 digest is 64 hexadecimal digits long, so this one gets past the parser and is refused
  // by the colon check instead.
  const std::string hex(64, 'c');
  struct Case {
    std::string image;
    std::string want;  // canonical name, or the error
  };
  std::vector<Case> cases = {
      {"nginx", "index.docker.io/library/nginx"},
      {"team/app", "index.docker.io/team/app"},
      {"docker.io/team/app", "index.docker.io/team/app"},
      {"127.0.0.1:5000/team/app", "127.0.0.1:5000/team/app"},
      {"127.0.0.1:5000/team/app:v1",
       "image '127.0.0.1:5000/team/app:v1' should not include a tag; remove ':v1'"},
      {"nginx:1.25", "image 'nginx:1.25' should not include a tag; remove ':1.25'"},
      {"docker.io/nginx:1", "image 'docker.io/nginx:1' should not include a tag; remove ':1'"},
      {"app@sha256:" + hex,
       "image 'app@sha256:" + hex + "' should not include a tag; remove ':" + hex + "'"},
      {"https://ghcr.io/org/app",
       "image 'https://ghcr.io/org/app' should not include URL scheme; remove 'https://'"},
      {"oci://x", "image 'oci://x' should not include URL scheme; remove 'oci://'"},
      {"Team/App", "could not parse reference: Team/App: repository name must be lowercase"},
  };
  for (const auto& c : cases) {
    auto got = ParseImageReference(c.image, false);
    // Both outcomes collapse into one string, so a case that succeeds where an error is expected
    // fails with the parsed name shown.
    EXPECT_EQ(got ? got->repository.Name() : got.error().text(), c.want) << c.image;
  }
  auto insecure = ParseImageReference("reg.example.com:5000/app", true);
  ASSERT_TRUE(insecure);
  EXPECT_TRUE(insecure->repository.insecure);
}

}  // namespace
}  // namespace drisken::registry
