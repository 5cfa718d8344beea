#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(URLTest, Parses) {
  struct Case {
    std::string name, raw, scheme, user, password, host, hostname, port, path, query, fragment;
    bool has_password;
  };
  std::vector<Case> cases = {
      {"plain", "https://example.com/a/b?x=1#f", "https", "", "", "example.com", "example.com", "",
       "/a/b", "x=1", "f", false},
      {"user and password", "http://me:s%40cret@Host:8080/p", "http", "me", "s@cret", "host:8080",
       "host", "8080", "/p", "", "", true},
      {"user only", "http://me@host", "http", "me", "", "host", "host", "", "", "", "", false},
      {"ipv6", "https://[::1]:6443/api", "https", "", "", "[::1]:6443", "::1", "6443", "/api", "",
       "", false},
      {"escaped path stays escaped", "http://h/a%2Fb/c", "http", "", "", "h", "h", "", "/a%2Fb/c",
       "", "", false},
      {"upper case scheme", "HTTPS://h", "https", "", "", "h", "h", "", "", "", "", false},
      {"relative", "/path?q", "", "", "", "", "", "", "/path", "q", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << c.name << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.name;
    EXPECT_EQ(u->username, c.user) << c.name;
    EXPECT_EQ(u->password, c.password) << c.name;
    EXPECT_EQ(u->has_password, c.has_password) << c.name;
    EXPECT_EQ(u->host, c.host) << c.name;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.name;
    EXPECT_EQ(u->Port(), c.port) << c.name;
    EXPECT_EQ(u->path, c.path) << c.name;
    EXPECT_EQ(u->raw_query, c.query) << c.name;
    EXPECT_EQ(u->fragment, c.fragment) << c.name;
  }
}

TEST(URLTest, HostNamesStartingWithHttpAreHosts) {
  // "httpbin.org:443" has no "://": a scheme-looking prefix must not be
  // mistaken for one when it is followed by a port.
  auto u = ParseURL("https://httpserver.example.com/x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "httpserver.example.com");
}

TEST(URLTest, RoundTripsAndRedacts) {
  struct Case {
    std::string name, raw, redacted;
  };
  std::vector<Case> cases = {
      {"no user", "https://h:1/a?b=c#d", "https://h:1/a?b=c#d"},
      {"password", "https://u:p@h/a", "https://xxxxx@h/a"},
      {"user only", "https://token@h/a", "https://xxxxx@h/a"},
      {"escaped password", "https://u:p%2Fq@h", "https://xxxxx@h"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << c.name;
    EXPECT_EQ(u->String(), c.raw) << c.name;
    EXPECT_EQ(u->Redacted(), c.redacted) << c.name;
    EXPECT_EQ(RedactURL(c.raw), c.redacted) << c.name;
  }
}

TEST(URLTest, RedactURLHandlesUnparsableText) {
  struct Case {
    std::string name, raw, want;
  };
  std::vector<Case> cases = {
      {"bad port", "https://u:secret@h:port/x", "https://xxxxx@h:port/x"},
      {"space", "http://u:pw@h/a b", "http://xxxxx@h/a b"},
      {"user only, bad port", "https://token@h:port/x", "https://xxxxx@h:port/x"},
      {"at in path only", "https://h/a@b:c", "https://h/a@b:c"},
      {"at in query only", "https://h?a@b", "https://h?a@b"},
      {"password with at", "https://u:p@ss@h/", "https://xxxxx@h/"},
      {"not a URL", "just text", "just text"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.raw), c.want) << c.name;
}

TEST(URLTest, RedactURLsInTextHidesEveryUserInfo) {
  struct Case {
    std::string name, text, want;
  };
  std::vector<Case> cases = {
      {"two URLs", "git fetch https://bot:s3cr3t@h/r.git from ssh://tok@g:22/x",
       "git fetch https://xxxxx@h/r.git from ssh://xxxxx@g:22/x"},
      {"quoted", "Get \"http://u@h/x\": refused", "Get \"http://xxxxx@h/x\": refused"},
      {"at after the host", "see https://h/a@b and mail a@b", "see https://h/a@b and mail a@b"},
      {"no URL", "nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLsInText(c.text), c.want) << c.name;
}

TEST(URLTest, RefusesBadInput) {
  struct Case {
    std::string name, raw, want;
  };
  std::vector<Case> cases = {
      {"newline", "http://h/a\nb", "invalid control character or space in URL"},
      {"space", "http://h/a b", "invalid control character or space in URL"},
      {"bad escape", "http://h/a%zz", "invalid URL escape in path"},
      {"bad port", "http://h:12x/", "invalid port \":12x\" after host"},
      {"missing scheme", "://h", "missing protocol scheme"},
      {"open bracket", "http://[::1/", "missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u.ok()) << c.name;
    EXPECT_NE(u.error().text().find(c.want), std::string::npos)
        << c.name << ": " << u.error().text();
  }
}

TEST(URLTest, ParseErrorsHideThePassword) {
  auto u = ParseURL("http://u:topsecret@h:bad/");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text().find("topsecret"), std::string::npos) << u.error().text();
}

TEST(URLTest, Escaping) {
  struct Case {
    std::string name, in, segment, path, query;
  };
  std::vector<Case> cases = {
      {"plain", "abc-_.~", "abc-_.~", "abc-_.~", "abc-_.~"},
      {"slash", "a/b", "a%2Fb", "a/b", "a%2Fb"},
      {"space", "a b", "a%20b", "a%20b", "a+b"},
      {"query syntax", "a&b=c+d?", "a&b=c+d%3F", "a&b=c+d%3F", "a%26b%3Dc%2Bd%3F"},
      {"dot dot", "..", "..", "..", ".."},
      {"utf8", "\xc3\xa9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"percent", "100%", "100%25", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.in), c.segment) << c.name;
    EXPECT_EQ(EscapePath(c.in), c.path) << c.name;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.name;
    EXPECT_EQ(PathUnescape(c.segment).value(), c.in) << c.name;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in) << c.name;
  }
  EXPECT_FALSE(QueryUnescape("%4").ok());
  EXPECT_FALSE(PathUnescape("%g0").ok());
}

TEST(URLTest, Query) {
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"c&", "="}}),
            "a=x+y&b=2&b=1&c%26=%3D");
  auto q = ParseQuery("a=1&b=x+y&&c&d=%26");
  ASSERT_TRUE(q.ok());
  QueryValues want = {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "&"}};
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(ParseQuery("a=%").ok());
}

TEST(URLTest, JoinPath) {
  EXPECT_EQ(JoinPath("https://h/api/", {"v1", "a/b", ".."}), "https://h/api/v1/a%2Fb/..");
  EXPECT_EQ(JoinPath("https://h", {"x y"}), "https://h/x%20y");
}

}  // namespace
}  // namespace platform::http
