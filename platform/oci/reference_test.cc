/*
 * Checks how reference text is split, canonicalised and refused, and which identifier a parsed
 * reference asks the registry for. One table drives both outcomes: a row with an error text must
 * fail with exactly that text, and any other row must parse into the given name, tag and digest.
 * The second test covers the insecure option and the precedence of digest over tag.
 */
#include "platform/oci/reference.h"

#include <gtest/gtest.h>

namespace platform::oci {
namespace {

TEST(ReferenceTest, ParsesAndCanonicalises) {
  struct Case {
    std::string text;
    std::string want_name;  // canonical repository name; empty when an error is wanted
    std::string want_tag;
    std::string want_digest;
    std::string want_error;
  };
  // Exactly the length a sha256 digest must have; the character only needs to be a hex digit.
  const std::string hex(64, 'a');
  // Two rows are completed by index after the table, so inserting a row ahead of them means
  // updating those indexes. In "reg.io:x/app" the colon precedes the slash, so the bad port is
  // reported as a bad host, not as a bad tag.
  std::vector<Case> cases = {
      {"nginx", "index.docker.io/library/nginx", "", "", ""},
      {"nginx:1.25", "index.docker.io/library/nginx", "1.25", "", ""},
      {"team/app", "index.docker.io/team/app", "", "", ""},
      {"docker.io/nginx", "index.docker.io/library/nginx", "", "", ""},
      {"docker.io/team/app", "index.docker.io/team/app", "", "", ""},
      {"index.docker.io/nginx", "index.docker.io/library/nginx", "", "", ""},
      {"localhost/app", "index.docker.io/localhost/app", "", "", ""},
      {"localhost:5000/app", "localhost:5000/app", "", "", ""},
      {"127.0.0.1:5000/team/app:v1", "127.0.0.1:5000/team/app", "v1", "", ""},
      {"ghcr.io/org/sub/app", "ghcr.io/org/sub/app", "", "", ""},
      {"ghcr.io/app", "ghcr.io/app", "", "", ""},
      {"reg.example.com/a_b__c-d---e.f", "reg.example.com/a_b__c-d---e.f", "", "", ""},
      {"[::1]:5000/app", "[::1]:5000/app", "", "", ""},
      {"app@sha256:" + hex, "index.docker.io/library/app", "", "sha256:" + hex, ""},
      {"app:v1@sha256:" + hex, "index.docker.io/library/app", "v1", "sha256:" + hex, ""},
      {"", "", "", "", "could not parse reference: : empty reference"},
      {"Team/App", "", "", "",
       "could not parse reference: Team/App: repository name must be lowercase"},
      {"team//app", "", "", "", "could not parse reference: team//app: invalid repository name"},
      {"team/app-", "", "", "", "could not parse reference: team/app-: invalid repository name"},
      {"reg.io/", "", "", "", "could not parse reference: reg.io/: invalid repository name"},
      {"-bad.io/app", "", "", "", "could not parse reference: -bad.io/app: invalid registry host"},
      {"reg.io:x/app", "", "", "",
       "could not parse reference: reg.io:x/app: invalid registry host"},
      {"app:-x", "", "", "", "could not parse reference: app:-x: invalid tag"},
      {"app:" + std::string(129, 't'), "", "", "", ""},  // filled below
      {"app@sha256:abc", "", "", "", "could not parse reference: app@sha256:abc: invalid digest"},
      {"app@md5", "", "", "", "could not parse reference: app@md5: invalid digest"},
      {"a/" + std::string(260, 'b'), "", "", "", ""},  // filled below
  };
  // 129 characters is one more than a tag may have.
  cases[23].want_error = "could not parse reference: " + cases[23].text + ": invalid tag";
  // The path is 262 characters, over the limit of 255, and otherwise well formed, so it gets as
  // far as the length check.
  cases[26].want_error =
      "could not parse reference: " + cases[26].text + ": repository name too long";
  for (const auto& c : cases) {
    auto got = ParseReference(c.text);
    // Error rows end here, since there is no parsed value to compare.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->repository.Name(), c.want_name) << c.text;
    EXPECT_EQ(got->tag, c.want_tag) << c.text;
    EXPECT_EQ(got->digest, c.want_digest) << c.text;
    EXPECT_FALSE(got->repository.insecure);
  }
}

TEST(ReferenceTest, KeepsInsecureAndNamesWhatToFetch) {
  auto ref = ParseReference("127.0.0.1:5000/app", {.insecure = true});
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->repository.insecure);
  // The default appears only in Identifier(); the tag field itself stays empty, as the table above
  // expects.
  EXPECT_EQ(ref->Identifier(), "latest");
  EXPECT_EQ(ParseReference("app:v2")->Identifier(), "v2");
  const std::string digest = "sha256:" + std::string(64, 'b');
  // The tag is still parsed, but the digest wins because it pins the exact content.
  EXPECT_EQ(ParseReference("app:v2@" + digest)->Identifier(), digest);
}

}  // namespace
}  // namespace platform::oci
