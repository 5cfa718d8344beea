/*
 * Checks the texts of wrapped dry-run errors and the recognition of immutable-field errors.
 * ApiError writes a Status body and has ErrorFromResponse parse it, so reasons and causes are read
 * from JSON rather than set by hand. Both tests walk a table of cases and print the case name when
 * an expectation fails.
 */
#include "pkg/ssa/errors/errors.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/kube/errors.h"

namespace pkg::ssa::errors {
namespace {

using platform::core::Error;
using platform::core::ErrorKind;

// The arguments are spliced into the JSON unescaped, so a quote in `message` must arrive already
// escaped, and `causes` must be a complete JSON array.
Error ApiError(int code, const std::string& reason, const std::string& message,
               const std::string& causes = "[]") {
  std::string body = R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":")" +
                     message + R"(","reason":")" + reason + R"(","details":{"causes":)" + causes +
                     R"(},"code":)" + std::to_string(code) + "}";
  return platform::kube::ErrorFromResponse(code, body);
}

TEST(DryRunErrTest, Texts) {
  platform::json::Json namespaced = platform::json::Json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"app","namespace":"default"}})");
  platform::json::Json no_ns = platform::json::Json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"app"}})");
  struct Case {
    std::string name;
    Error api;
    const platform::json::Json* obj;
    std::string want;
  };
  // Two levels of escaping: the literal yields \"x\" in the JSON body, which parses to "x" in the
  // message.
  Error not_found = ApiError(404, "NotFound", "namespaces \\\"x\\\" not found");
  // The Status reason is Conflict but a cause says FieldManagerConflict; the expected text below
  // shows that the cause wins.
  Error conflict = ApiError(409, "Conflict", "Apply failed with 1 conflict",
                            R"([{"reason":"FieldManagerConflict","field":".spec"}])");
  Error invalid = ApiError(422, "Invalid", "spec.selector: field is immutable");
  // The wanted texts are built from the API error's own text(), so the table pins only what
  // NewDryRunErr adds around it. The two not_found rows share one error and differ only in whether
  // the object has a namespace.
  const std::vector<Case> cases = {
      {"no object", invalid, nullptr, invalid.text()},
      {"namespace not specified", not_found, &no_ns,
       "Deployment/app namespace not specified: " + not_found.text()},
      {"not found", not_found, &namespaced,
       "Deployment/default/app not found: " + not_found.text()},
      {"field manager conflict", conflict, &namespaced,
       "Deployment/default/app dry-run failed (FieldManagerConflict): " + conflict.text()},
      {"reason", invalid, &namespaced,
       "Deployment/default/app dry-run failed (Invalid): " + invalid.text()},
      {"no status", Error::New("connection refused"), &namespaced,
       "Deployment/default/app dry-run failed: connection refused"},
  };
  for (const auto& c : cases) {
    Error e = NewDryRunErr(c.api, c.obj);
    EXPECT_EQ(e.text(), c.want) << c.name;
    EXPECT_TRUE(e.Is(c.api)) << c.name;  // unwraps to the API error
    // The object can be read back from the error exactly when one was passed in.
    EXPECT_EQ(InvolvedObject(e) != nullptr, c.obj != nullptr) << c.name;
  }
  EXPECT_TRUE(NewDryRunErr(not_found, &namespaced).Is(ErrorKind::kNotFound));
}

TEST(DryRunErrTest, IsImmutableError) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // The first two rows use the message "x", which the pattern cannot match, so they pass on the
  // Status reason alone. The word "immutable" by itself is not enough: the text needs "is
  // immutable" or "immutable field". The rows of 100000 characters run the pattern over a long
  // message, with and without a match at its end.
  const std::vector<Case> cases = {
      {"conflict reason", ApiError(409, "Conflict", "x"), true},
      {"invalid reason", ApiError(422, "Invalid", "x"), true},
      {"is immutable text", Error::New("spec.selector: field is immutable"), true},
      {"immutable field text", Error::New("cannot change immutable field"), true},
      {"the word alone", Error::New("immutable"), false},
      {"other api error", ApiError(500, "InternalError", "boom"), false},
      {"success", Error(), false},
      {"long text", Error::New(std::string(100000, 'x') + " field is immutable"), true},
      {"long text without the words", Error::New(std::string(100000, 'x')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsImmutableError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace pkg::ssa::errors
