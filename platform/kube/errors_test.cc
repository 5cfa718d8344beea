/*
 * Checks how API answers turn into Errors: a table of status codes and bodies goes through
 * ErrorFromResponse, and each result is compared by kind, text and attached Status. The checks
 * after the table cover a 2xx answer, the retry delay, wrapping and a Status decoded on its own.
 * Two of them pick table rows by index, so the order of the cases matters.
 */
#include "platform/kube/errors.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace platform::kube {
namespace {

using core::ErrorKind;

TEST(ErrorsTest, StatusDecoding) {
  struct Case {
    std::string name;
    int code;
    std::string body;
    ErrorKind want_kind;
    std::string want_text;
  };
  std::vector<Case> cases = {
      {"not found", 404,
       R"j({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"configmaps \"cfg\" not found","reason":"NotFound","details":{"name":"cfg","kind":"configmaps"},"code":404})j",
       ErrorKind::kNotFound, "configmaps \"cfg\" not found"},
      {"conflict", 409,
       R"j({"kind":"Status","status":"Failure","message":"the object has been modified","reason":"Conflict","code":409})j",
       ErrorKind::kConflict, "the object has been modified"},
      {"already exists", 409,
       R"j({"kind":"Status","message":"exists","reason":"AlreadyExists","code":409})j",
       ErrorKind::kAlreadyExists, "exists"},
      {"invalid", 422, R"j({"kind":"Status","message":"bad","reason":"Invalid","code":422})j",
       ErrorKind::kInvalid, "bad"},
      {"expired", 410,
       R"j({"kind":"Status","message":"too old resource version: 1 (5)","reason":"Expired","code":410})j",
       ErrorKind::kExpired, "too old resource version: 1 (5)"},
      {"forbidden", 403, R"j({"kind":"Status","message":"no","reason":"Forbidden","code":403})j",
       ErrorKind::kForbidden, "no"},
      {"too many requests", 429,
       R"j({"kind":"Status","message":"slow down","reason":"TooManyRequests","code":429,"details":{"retryAfterSeconds":2}})j",
       ErrorKind::kTooManyRequests, "slow down"},
      {"unknown reason falls back to the code", 500,
       R"j({"kind":"Status","message":"boom","code":500})j", ErrorKind::kServerError, "boom"},
      {"plain text 404", 404, "404 page not found\n", ErrorKind::kNotFound,
       "the server could not find the requested resource"},
      {"empty 503", 503, "", ErrorKind::kUnavailable,
       "the server is currently unable to handle the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error e = ErrorFromResponse(c.code, c.body);
    // An Error converts to true when it holds a failure; stop here if it does not, before its kind
    // and text are read.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.kind(), c.want_kind);
    EXPECT_EQ(e.text(), c.want_text);
    const Status* d = StatusOf(e);
    // A Status is expected even where the body is not JSON: the plain 404 and the empty 503 get
    // one built from the code.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->code, c.code);
  }
  EXPECT_FALSE(ErrorFromResponse(200, "{}"));
  // cases[6] is the 429 row, whose details hold retryAfterSeconds 2.
  EXPECT_EQ(StatusOf(ErrorFromResponse(429, cases[6].body))->RetryAfterSeconds(), 2);
  // Kinds survive wrapping.
  core::Error wrapped = core::Error::Wrapf(ErrorFromResponse(404, ""), "failed to get");
  EXPECT_TRUE(IsNotFound(wrapped));
  // cases[4] is the 410 row with reason Expired; IsGone accepts kExpired as well as kGone.
  EXPECT_TRUE(IsGone(ErrorFromStatus(platform::json::Json::parse(cases[4].body))));
}

}  // namespace
}  // namespace platform::kube
