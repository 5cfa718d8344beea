/*
 * Exercises the known_hosts table with small inputs built from a few fixed keys, going through
 * Read and then the lookups. Two table-driven tests cover accepted and refused keys and malformed
 * lines. The rest check authority and revoked entries, the file written for a single host, and the
 * algorithm list derived from a table. One test changes the global HostKeyAlgos and has to restore
 * it before it ends.
 */
#include "platform/git/knownhosts.h"

#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "platform/git/ssh.h"
#include "platform/git/types.h"

namespace platform::git::knownhosts {
namespace {

// Real public keys (ssh-keygen); the hashed lines were written by
// "ssh-keygen -H" for the host in the comment.
const std::string kEd1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE7LAGojwLADOeSqikKwL57LKFkAW/CJhLttN6/UZhWc";
const std::string kEd2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDqWePydynD/oHdPj/yLEaiDQGGUYXvT8MKnuQ4eENhR";
const std::string kEc1 =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFrl3exOswFNXLAsOgnleLQYX+"
    "lryoBXBXr7xx9QIfn"
    "S1AfdxDADFsuEHk4tEKaj9RkfPzMbcz1fSkj7ffpBkww=";
const std::string kHashedPort2222 =  // [example.com]:2222
    "|1|hJEY5YrHLieomSKuC7+46WSF6No=|+MLbenZI3V4NCq+l7ff9YFMRAJ0= " + kEd1;
const std::string kHashedPort22 =  // example.com
    "|1|e1fD8/mdsyXBD+5FIEyWvPMtWbA=|7XD3F0PmA9z7exShpkKBM9t6knw= " + kEd1;

// Turns a "<type> <base64>" constant into the PublicKey that Read would store, by skipping the
// type word and parsing the blob. The constant must have no trailing comment, because everything
// after the first space is decoded as base64.
PublicKey Key(const std::string& line) {
  auto wire = core::Base64DecodeStd(line.substr(line.find(' ') + 1));
  EXPECT_TRUE(wire.ok());
  auto key = ParsePublicKey(*wire);
  EXPECT_TRUE(key.ok()) << core::ToString(key.error());
  return *key;
}

// Runs one connection check per row against a table read from that row's data. Rows that differ in
// a single detail belong together: the same plain entry is accepted on port 22 and unknown on
// 2222, and the wildcard list accepts good.example.com but not bad.example.com. "Unknown" means
// that no line matched the address, "mismatch" that one did but with another key.
TEST(KnownHosts, Check) {
  struct Case {
    std::string name;
    std::string data;
    std::string hostname;
    std::string key;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"plain on 22", "example.com " + kEd1, "example.com:22", kEd1, ""},
      {"plain entry does not cover another port", "example.com " + kEd1, "example.com:2222", kEd1,
       "knownhosts: key is unknown"},
      {"bracketed port", "[example.com]:2222 " + kEd1, "example.com:2222", kEd1, ""},
      {"host:port without brackets", "example.com:2222 " + kEd1, "example.com:2222", kEd1, ""},
      {"other key of the type", "example.com " + kEd1, "example.com:22", kEd2,
       "knownhosts: key mismatch"},
      {"only the first key of a type counts", "example.com " + kEd1 + "\nexample.com " + kEd2,
       "example.com:22", kEd2, "knownhosts: key mismatch"},
      {"keys of two types", "example.com " + kEc1 + "\nexample.com " + kEd2, "example.com:22", kEd2,
       ""},
      {"wildcard with a negated host", "*.example.com,!bad.example.com " + kEd1,
       "good.example.com:22", kEd1, ""},
      {"negated host is vetoed", "*.example.com,!bad.example.com " + kEd1, "bad.example.com:22",
       kEd1, "knownhosts: key is unknown"},
      {"trailing star needs a character", "example.com* " + kEd1, "example.com:22", kEd1,
       "knownhosts: key is unknown"},
      {"question mark is one character", "host?.example.com " + kEd1, "host1.example.com:22", kEd1,
       ""},
      {"hashed on 22", kHashedPort22, "example.com:22", kEd1, ""},
      {"hashed on another port", kHashedPort2222, "example.com:2222", kEd1, ""},
      {"hashed for 2222 does not cover 22", kHashedPort2222, "example.com:22", kEd1,
       "knownhosts: key is unknown"},
      {"revoked beats a listing", "example.com " + kEd1 + "\n@revoked * " + kEd1, "example.com:22",
       kEd1, "ssh: key ssh-ed25519 is revoked"},
      {"authority key counts as a plain key", "@cert-authority example.com " + kEd1,
       "example.com:22", kEd1, ""},
      {"comments and blank lines", "# comment\n\n   \nexample.com " + kEd1 + " a comment\n",
       "example.com:22", kEd1, ""},
      {"remote address when no host name", "10.0.0.1 " + kEd1, "", kEd1, ""},
  };
  for (const Case& c : cases) {
    auto db = HostKeyDB::Read(c.data);
    ASSERT_TRUE(db.ok()) << c.name << ": " << core::ToString(db.error());
    // The remote address is the same for all rows and matters only in the last one, where the host
    // name is empty and Check falls back to it.
    Error got = db->Check(c.hostname, "10.0.0.1:22", Key(c.key));
    // An empty Error prints as "<nil>", so accepted rows are compared with that text.
    EXPECT_EQ(core::ToString(got), c.want_error.empty() ? "<nil>" : c.want_error) << c.name;
  }
}

// Each row must make the whole read fail. Keys are decoded before host patterns are examined, so
// the rows about a bad host field need a valid key to get as far as the error they expect.
TEST(KnownHosts, ReadErrors) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"example.com ssh-ed25519", "knownhosts: missing key type pattern"},
      {"example.com", "knownhosts: missing host pattern"},
      {"!,example.com " + kEd1, "knownhosts: negation without following hostname"},
      {"|1|abc " + kEd1, "knownhosts: got 3 components, want 3"},
      {"|2|YWJj|YWJj " + kEd1, "knownhosts: got hash type 2, must be '1'"},
      {"[example.com " + kEd1, "missing ']'"},
      {"example.com ssh-ed25519 AAAAA2Zvb3g=", "knownhosts: ssh: unknown key algorithm"},
      {"example.com ssh-ed25519 !!!", "knownhosts: "},
  };
  for (const Case& c : cases) {
    auto db = HostKeyDB::Read(c.data);
    ASSERT_FALSE(db.ok()) << c.data;
    // The expected text is searched for, not compared in full, because Read may put a prefix in
    // front and the errors may quote the input.
    EXPECT_NE(db.error().text().find(c.want), std::string::npos)
        << c.data << ": " << db.error().text();
  }
}

TEST(KnownHosts, AuthoritiesAndAlgorithms) {
  auto db = HostKeyDB::Read("@cert-authority *.example.com " + kEd1 + "\nexample.com " + kEc1 +
                            "\nother " + kEd2 + "\n@revoked * " + kEc1);
  ASSERT_TRUE(db.ok()) << core::ToString(db.error());
  EXPECT_TRUE(db->IsHostAuthority(Key(kEd1), "a.example.com:22"));
  EXPECT_FALSE(db->IsHostAuthority(Key(kEd1), "example.org:22"));
  // The pattern does match other:22, but that line has no "@cert-authority" marker, so its key is
  // not an authority.
  EXPECT_FALSE(db->IsHostAuthority(Key(kEd2), "other:22"));
  EXPECT_TRUE(db->IsRevoked(Key(kEc1)));
  // Two lines hold ed25519 keys, yet the type appears once. The ecdsa type stays although its key
  // is revoked, because the plain line for example.com is still in the table.
  EXPECT_EQ(db->Algorithms(), (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
}

// The table has lines that must be left out or rewritten for one host. The second ed25519 key
// loses its plain line because kEd1 comes first, the entry for "other" is dropped, and the key
// listed under "*.com" is written for example.com itself. Revoked lines come first, then
// authorities, then plain keys.
TEST(KnownHosts, OpenSSHFileForOneHost) {
  auto db = HostKeyDB::Read("example.com " + kEd1 + "\nexample.com " + kEd2 + "\n*.com " + kEc1 +
                            "\nother " + kEd2 + "\n@cert-authority example.com " + kEd2 +
                            "\n@revoked * " + kEd2);
  ASSERT_TRUE(db.ok()) << core::ToString(db.error());
  EXPECT_EQ(KnownHostsFileFor(*db, Address{"example.com", "22"}, "example.com"),
            "@revoked * " + kEd2 + "\n" + "@cert-authority example.com " + kEd2 + "\n" +
                "example.com " + kEd1 + "\n" + "example.com " + kEc1 + "\n");
}

// Checks how key types in the table become the list of algorithms to offer, including its order.
TEST(KnownHosts, HostKeyAlgorithms) {
  auto rsa_only = HostKeyDB::Read(
      "example.com ssh-rsa "
      "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDB9KkIZRaxWtld7FcjMeCCfEAY9atTnGg2dDZckIOl8AK3a60aSJ5DfZA3MA7t"
      "ktVE34k3Anh4xEdvfCMaOOGgH+MaSswMQfoyBgdA+VlYyMyu3svWi4nUUxxQq3PEOywOUJpfdSZvR6/pA/uVHbdDNdRF"
      "hguV+uWiwxntfJYIdQ==");
  ASSERT_TRUE(rsa_only.ok()) << core::ToString(rsa_only.error());
  // One RSA key can sign with several hashes, so a single ssh-rsa entry expands to the SHA-2
  // variants ahead of the plain name.
  EXPECT_EQ(HostKeyAlgorithms(&*rsa_only),
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  auto two = HostKeyDB::Read("example.com " + kEd1 + "\nexample.com " + kEc1);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(HostKeyAlgorithms(&*two),
            (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
  auto ca = HostKeyDB::Read("@cert-authority example.com " + kEd1);
  ASSERT_TRUE(ca.ok());
  // An authority line puts the certificate algorithm first and keeps the plain type, in line with
  // KeysFor, which accepts authority keys as ordinary ones.
  EXPECT_EQ(HostKeyAlgorithms(&*ca),
            (std::vector<std::string>{"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"}));
  // A non-empty global list takes the place of the one derived from the table: ecdsa disappears
  // although the table has such a key.
  HostKeyAlgos = {"ssh-ed25519"};
  EXPECT_EQ(HostKeyAlgorithms(&*two), (std::vector<std::string>{"ssh-ed25519"}));
  // The global outlives this test, so leaving it set would change results for later tests in the
  // same process. A failed EXPECT_EQ doesn't return, so this line is still reached.
  HostKeyAlgos.clear();
}

}  // namespace
}  // namespace platform::git::knownhosts
