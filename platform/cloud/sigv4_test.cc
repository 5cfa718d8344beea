// Checks our signatures against botocore, the reference implementation.
#include "platform/cloud/sigv4.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/process/process.h"

namespace platform::cloud {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the oracle with `input` on its standard input; null when it cannot run.
std::optional<platform::json::Json> Oracle(const platform::json::Json& input) {
  // Without the variable, the script is looked up relative to the working directory.
  const char* src = std::getenv("QV_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/platform/cloud/testdata/sigv4_oracle.py";
  platform::process::Command cmd;
  cmd.argv = {"/usr/bin/python3", script};
  cmd.input = input.dump();
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  // A missing interpreter gives null, which the callers' ASSERT_TRUE turns into a test failure and
  // not a skip. A script that runs but fails also has its output recorded here.
  if (!run.ok()) return std::nullopt;
  if (!run->Succeeded()) {
    ADD_FAILURE() << "oracle failed: " << run->out << run->err;
    return std::nullopt;
  }
  return platform::json::Json::parse(run->out);
}

// For fixed times in the tests only: value() on a result that did not parse is not handled here.
platform::core::Time At(const std::string& rfc3339) {
  return platform::core::ParseRFC3339(rfc3339).value();
}

// Compares names exactly, case included, so it also pins the spelling that SignV4 gives its
// headers. The marker for a missing header makes a failed comparison easy to read.
std::string Header(const platform::http::Request& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(SigV4Test, HeaderSignaturesMatchBotocore) {
  AWSCredentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  AWSCredentials session{"ASIAEXAMPLE", "secret/with+chars", "session//token=="};
  struct Case {
    std::string name;
    AWSCredentials creds;
    platform::http::Request req;
    std::string region, service, time;
  };
  // Between them the cases cover a form body, a session token, a port that must stay in the signed
  // host, query parameters out of order ("b" before "a") and a header value whose spaces have to
  // be collapsed.
  std::vector<Case> cases = {
      {"sts form post",
       keys,
       {.method = "POST",
        .url = "https://sts.us-east-1.amazonaws.com/",
        .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        .body = "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr&"
                "Version=2011-06-15"},
       "us-east-1",
       "sts",
       "2024-05-01T10:20:30Z"},
      {"ecr json with session token",
       session,
       {.method = "POST",
        .url = "https://api.ecr.eu-west-1.amazonaws.com/",
        .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                    {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"}},
        .body = "{}"},
       "eu-west-1",
       "ecr",
       "2023-12-31T23:59:59Z"},
      {"eks get with query and port",
       session,
       {.method = "GET",
        .url = "https://eks.ap-south-1.amazonaws.com:8443/clusters/my-cluster?b=2&a=x%20y",
        .headers = {{"Accept", "application/json"}, {"X-Custom", "  spaced   value "}}},
       "ap-south-1",
       "eks",
       "2025-02-28T00:00:00Z"},
  };
  // Each case is copied because SignV4 adds headers to the request it is given.
  for (auto c : cases) {
    // Built before SignV4 runs, so the oracle gets the request without our date, token or
    // Authorization headers. The timestamp is filled in further down.
    platform::json::Json input = {{"mode", "header"},
                                  {"method", c.req.method},
                                  {"url", c.req.url},
                                  {"headers", c.req.headers},
                                  {"body", c.req.body},
                                  {"access_key", c.creds.access_key_id},
                                  {"secret_key", c.creds.secret_access_key},
                                  {"token", c.creds.session_token},
                                  {"region", c.region},
                                  {"service", c.service},
                                  {"timestamp", ""}};
    auto now = At(c.time);
    ASSERT_TRUE(SignV4(c.req, c.creds, c.region, c.service, now).ok()) << c.name;
    // The request time in the basic UTC form, whatever the local time zone.
    std::string basic = c.time;
    // Removing the dashes and colons turns "2024-05-01T10:20:30Z" into "20240501T102030Z", the
    // form in which the oracle gets its time.
    std::erase(basic, '-');
    std::erase(basic, ':');
    input["timestamp"] = basic;
    auto want = Oracle(input);
    ASSERT_TRUE(want.has_value()) << c.name;
    const auto& h = (*want)["headers"];
    // This header holds the credential scope, the list of signed names and the signature, so one
    // comparison covers them all. A difference in the canonical request shows up only as a
    // different signature.
    EXPECT_EQ(Header(c.req, "Authorization"), h["Authorization"].get<std::string>()) << c.name;
    EXPECT_EQ(Header(c.req, "X-Amz-Date"), h["X-Amz-Date"].get<std::string>()) << c.name;
    // The token is compared with the input itself, as it has to travel unchanged.
    if (!c.creds.session_token.empty()) {
      EXPECT_EQ(Header(c.req, "X-Amz-Security-Token"), c.creds.session_token) << c.name;
    }
  }
}

TEST(SigV4Test, PresignedURLsMatchBotocore) {
  struct Case {
    std::string name;
    AWSCredentials creds;
    std::string url;
    Pairs headers;
    std::string region;
  };
  // The first token contains "/", "+" and "=", which must be escaped in the query and come back
  // intact when it is parsed. The second case has no session token, so that parameter should be
  // absent on both sides.
  std::vector<Case> cases = {
      {"eks token with session",
       {"ASIAEXAMPLE", "secret", "token/with+slash=="},
       "https://sts.eu-central-1.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15",
       {{"x-k8s-aws-id", "my-cluster"}},
       "eu-central-1"},
      {"long-term keys",
       {"AKIDEXAMPLE", "secret", ""},
       "https://sts.us-west-2.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15",
       {{"x-k8s-aws-id", "c"}},
       "us-west-2"},
  };
  // The same instant as the "20240704T120000Z" given to the oracle below. The two must be changed
  // together, as must the expiry of 900 seconds, because both are part of what is signed.
  auto now = At("2024-07-04T12:00:00Z");
  for (const auto& c : cases) {
    auto url = PresignV4("GET", c.url, c.headers, c.creds, c.region, "sts",
                         std::chrono::seconds(900), now);
    ASSERT_TRUE(url.ok()) << c.name << ": " << url.error().text();
    auto want = Oracle({{"mode", "presign"},
                        {"method", "GET"},
                        {"url", c.url},
                        {"headers", c.headers},
                        {"access_key", c.creds.access_key_id},
                        {"secret_key", c.creds.secret_access_key},
                        {"token", c.creds.session_token},
                        {"region", c.region},
                        {"service", "sts"},
                        {"expires", 900},
                        {"timestamp", "20240704T120000Z"}});
    ASSERT_TRUE(want.has_value()) << c.name;
    auto ours = platform::http::ParseURL(*url);
    auto theirs = platform::http::ParseURL((*want)["url"].get<std::string>());
    ASSERT_TRUE(ours.ok() && theirs.ok()) << c.name;
    auto our_query = platform::http::ParseQuery(ours->raw_query).value();
    auto their_query = platform::http::ParseQuery(theirs->raw_query).value();
    // Maps make the comparison independent of parameter order, since the two sides may arrange
    // their queries differently. The signature can still agree, because the canonical query is
    // sorted before it is signed.
    std::map<std::string, std::string> a(our_query.begin(), our_query.end());
    std::map<std::string, std::string> b(their_query.begin(), their_query.end());
    EXPECT_EQ(a, b) << c.name;
    // Our own order is checked here: the signature has to be the last parameter, and it is
    // compared with the oracle's value.
    EXPECT_TRUE(ours->raw_query.ends_with("&X-Amz-Signature=" + b["X-Amz-Signature"])) << c.name;
    EXPECT_EQ(ours->host, theirs->host) << c.name;
  }
}

TEST(SigV4Test, PercentEncoding) {
  // The space becomes "%20" and not "+", a literal "+" becomes "%2B", and "*" is escaped, while
  // "~", "_", "." and "-" stay as they are.
  EXPECT_EQ(AWSPercentEncode("a b+c/d~e_f.g-h*"), "a%20b%2Bc%2Fd~e_f.g-h%2A");
  // "B" stays ahead of "A", as AWSEncodeQuery keeps the caller's order and leaves sorting to the
  // signing step. The "=" inside a value is escaped, so it cannot be taken for the separator.
  EXPECT_EQ(AWSEncodeQuery({{"B", "1 2"}, {"A", "="}}), "B=1%202&A=%3D");
}

}  // namespace
}  // namespace platform::cloud
