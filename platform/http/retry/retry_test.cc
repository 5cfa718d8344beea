/*
 * Pins down the retry rules with fixed inputs: which errors and statuses merit another attempt,
 * how pauses grow, and how Retry-After values are read. Date cases measure from a constant instant
 * instead of the clock, so the expected waits stay exact. The reason phrases from status_text.h
 * are checked here too.
 */
#include "platform/http/retry/retry.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/http/client.h"
#include "platform/http/retry/status_text.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

TEST(RetryTest, PermanentFailure) {
  // The message and kind are the same for each reason, so only the attached detail can change the
  // verdict.
  auto failure = [](TransportFailure::Reason reason) {
    return core::Error::WithDetail("boom", core::ErrorKind::kUnknown,
                                   std::make_shared<TransportFailure>(reason));
  };
  struct Case {
    const char* name;
    core::Error err;
    bool permanent;
  };
  const Case cases[] = {
      {"redirect loop", failure(TransportFailure::Reason::kTooManyRedirects), true},
      {"untrusted certificate", failure(TransportFailure::Reason::kUntrustedCertificate), true},
      {"invalid request", failure(TransportFailure::Reason::kInvalidRequest), true},
      {"unsupported scheme", failure(TransportFailure::Reason::kUnsupportedScheme), true},
      {"refused connection", failure(TransportFailure::Reason::kConnect), false},
      {"no transport detail", core::Error::New("boom"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PermanentFailure(c.err), c.permanent) << c.name;
}

TEST(RetryTest, RetryableStatus) {
  for (int status : {429, 500, 502, 503, 504}) EXPECT_TRUE(RetryableStatus(status)) << status;
  // 501 is the one 5xx status listed here, as the exception to the server-error rule.
  for (int status : {200, 304, 400, 404, 501}) EXPECT_FALSE(RetryableStatus(status)) << status;
}

TEST(RetryTest, BackoffDoublesUpToTheCap) {
  // Retries count from zero: the first pause is the base itself, since 2^0 is 1, and retry 3 gives
  // 100ms * 8.
  EXPECT_EQ(Backoff(100ms, 0, 1s), 100ms);
  EXPECT_EQ(Backoff(100ms, 3, 1s), 800ms);
  EXPECT_EQ(Backoff(100ms, 4, 1s), 1s);
  EXPECT_EQ(Backoff(1s, 5000, 1h), 1h);  // no overflow on a long run
}

TEST(RetryTest, ParseRetryAfter) {
  // Ten seconds before the 07:28:00 used in the date cases, hence their 10s; the 07:00:00 case is
  // already past and waits zero.
  const core::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(1445412470));  // 2015-10-21 07:27:50 UTC
  struct Case {
    const char* value;
    std::optional<core::Duration> want;
  };
  // The same instant appears in three HTTP date layouts, which must agree. "0" expects a zero
  // wait, distinct from the nullopt of unreadable text.
  const Case cases[] = {
      {"7", 7s},
      {"0", 0s},
      {"-3", 0s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 10s},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 10s},
      {"Wed Oct 21 07:28:00 2015", 10s},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0s},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"5s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(RetryTest, StatusLine) {
  EXPECT_EQ(StatusLine(404), "404 Not Found");
  EXPECT_EQ(StatusLine(429), "429 Too Many Requests");
  // A code without a phrase must leave no trailing space.
  EXPECT_EQ(StatusLine(599), "599");
}

}  // namespace
}  // namespace platform::http
