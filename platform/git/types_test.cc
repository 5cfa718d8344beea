/*
 * Checks the text forms and parsers of the git layer: commit revision text, splitting and
 * rewriting of revisions, authentication options, path cleaning and commit object parsing. The
 * first three tests run tables of cases through one loop and print the offending input with a
 * failure. The others check single values. Expected error texts are compared whole, so rewording a
 * message in the library breaks them.
 */
#include "platform/git/types.h"

#include <gtest/gtest.h>

#include "platform/git/objects.h"

namespace platform::git {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef01234567";

TEST(CommitTest, RevisionText) {
  // 64 characters is not a length the hash knows, so the text gets "<unknown>" in place of "sha1".
  std::string hex64(64, 'a');
  struct Case {
    std::string reference;
    std::string hash;
    std::string want;
  } cases[] = {
      {"refs/heads/main", kHex, "main@sha1:" + kHex},
      {"refs/heads/feature/x", kHex, "feature/x@sha1:" + kHex},
      {"refs/tags/v1.0.0", kHex, "v1.0.0@sha1:" + kHex},
      {"HEAD", kHex, "sha1:" + kHex},
      {"", kHex, "sha1:" + kHex},
      {"refs/heads/main", hex64, "main@<unknown>:" + hex64},
      {"refs/heads/main", "", "main@"},
  };
  for (const Case& c : cases) {
    Commit commit{.hash = {c.hash}, .reference = c.reference};
    EXPECT_EQ(commit.String(), c.want) << c.reference;
  }
}

// Both revision forms must split into the same pointer and hash, and transforming the newer form
// must leave it unchanged. "HEAD" counts as no pointer, so "HEAD/<hex>" becomes plain
// "sha1:<hex>".
TEST(RevisionTest, SplitAndTransform) {
  struct Case {
    std::string revision;
    std::string pointer;
    std::string hash;
    std::string transformed;
  } cases[] = {
      {"main@sha1:" + kHex, "main", kHex, "main@sha1:" + kHex},
      {"main/" + kHex, "main", kHex, "main@sha1:" + kHex},
      {"feature/x/" + kHex, "feature/x", kHex, "feature/x@sha1:" + kHex},
      {"HEAD/" + kHex, "", kHex, "sha1:" + kHex},
      {kHex, "", kHex, "sha1:" + kHex},
      {"sha1:" + kHex, "", kHex, "sha1:" + kHex},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    auto [pointer, hash] = SplitRevision(c.revision);
    EXPECT_EQ(pointer, c.pointer) << c.revision;
    EXPECT_EQ(hash.hex, c.hash) << c.revision;
    EXPECT_EQ(TransformRevision(c.revision), c.transformed) << c.revision;
  }
}

TEST(AuthOptionsTest, FromURLAndSecret) {
  // Fields left out of a row are empty strings, so a short success row also asserts that those
  // options stay unset. In the data, a bearerToken key suppresses username and password even when
  // its value is empty, and "ca.crt" wins over "caFile".
  struct Case {
    std::string url;
    SecretData data;
    std::string want_error;  // empty: success
    std::string user, password, bearer, ca;
  } cases[] = {
      {"ssh://example.com/repo", {}, "invalid 'ssh' auth option: 'identity' is required"},
      {"ssh://example.com/repo",
       {{"identity", "k"}},
       "invalid 'ssh' auth option: 'known_hosts' is required"},
      {"ssh://example.com/repo", {{"identity", "k"}, {"known_hosts", "h"}}, "", "git"},
      {"ssh://me@example.com/repo",
       {{"identity", "k"}, {"known_hosts", "h"}, {"password", "p"}},
       "",
       "me",
       "p"},
      {"https://u:p@example.com/repo", {}, "", "u", "p"},
      {"https://example.com/repo",
       {{"bearerToken", "t"}, {"username", "u"}, {"password", "p"}, {"caFile", "CA"}},
       "",
       "",
       "",
       "t",
       "CA"},
      {"https://example.com/repo", {{"bearerToken", ""}, {"username", "u"}}, "", "", "", "", ""},
      {"https://example.com/repo", {{"ca.crt", "A"}, {"caFile", "B"}}, "", "", "", "", "A"},
      {"https://example.com/repo",
       {{"password", "p"}},
       "invalid 'https' auth option: 'password' requires 'username' to be set"},
      {"git://example.com/repo", {}, "unknown transport 'git'"},
      {"file:///srv/repo", {}, "unknown transport 'file'"},
      {"/srv/repo", {}, "no transport type set"},
  };
  for (const Case& c : cases) {
    // Parsing must succeed for the failing rows too, so that their error comes from NewAuthOptions
    // and not from the URL parser.
    auto url = http::ParseURL(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    auto got = NewAuthOptions(*url, c.data);
    if (!c.want_error.empty()) {
      EXPECT_EQ(core::ToString(got.error()), c.want_error) << c.url;
      // A failed result holds no options to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.url << ": " << core::ToString(got.error());
    EXPECT_EQ(got->username, c.user) << c.url;
    EXPECT_EQ(got->password, c.password) << c.url;
    EXPECT_EQ(got->bearer_token, c.bearer) << c.url;
    EXPECT_EQ(got->ca_file, c.ca) << c.url;
  }
}

// Identity and known_hosts are missing here as well; the expected text pins down which check
// reports first.
TEST(AuthOptionsTest, SSHChecksHostFirst) {
  AuthOptions o{.transport = "ssh"};
  EXPECT_EQ(core::ToString(o.Validate()), "invalid 'ssh' auth option: 'host' is required");
}

TEST(SecurePathTest, StaysUnderRoot) {
  EXPECT_EQ(*SecurePath("/a/b/../c/"), "/a/c");
  EXPECT_EQ(*SecurePath("/../../etc"), "/etc");
  auto rel = SecurePath("../../x");
  ASSERT_TRUE(rel.ok());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // When the working directory is "/", its text is dropped so that the expected path is "/x" and
  // not "//x".
  EXPECT_EQ(*rel, std::string(cwd == std::string("/") ? "" : cwd) + "/x");
}

TEST(ObjectsTest, CommitSignatureIsTakenOut) {
  // Continuation lines of the gpgsig header start with one space, which is not part of the
  // signature. The line holding only that space must come back as an empty line.
  std::string raw =
      "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
      "author A U <a@example.com> 1700000000 +0100\n"
      "committer C <c@example.com> 1700000100 +0000\n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\n"
      " \n"
      " abc\n"
      " -----END PGP SIGNATURE-----\n"
      "\n"
      "message\n";
  auto c = ParseCommitObject(raw);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->signature, "-----BEGIN PGP SIGNATURE-----\n\nabc\n-----END PGP SIGNATURE-----\n");
  EXPECT_EQ(c->encoded,
            "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
            "author A U <a@example.com> 1700000000 +0100\n"
            "committer C <c@example.com> 1700000100 +0000\n\nmessage\n");
  EXPECT_EQ(c->author.name, "A U");
  EXPECT_EQ(c->author.email, "a@example.com");
  // The seconds in the object count from the Unix epoch.
  EXPECT_EQ(c->committer.when.time_since_epoch(), std::chrono::seconds(1700000100));
  EXPECT_EQ(c->message, "message\n");
}

}  // namespace
}  // namespace platform::git
