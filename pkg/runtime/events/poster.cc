/*
 * Sends one event body to a receiver over HTTP, repeating the request until an answer settles it,
 * the context ends or the attempts run out. Post builds the request once and reuses it for each
 * attempt, asking PauseBefore how long to wait in between. An empty Error means the exchange is
 * finished, not that the receiver accepted the event: a 404 or a 429 ends that way too.
 */
#include "pkg/runtime/events/poster.h"

#include "platform/http/retry/retry.h"
#include "platform/http/url.h"

namespace pkg::runtime::events {

using platform::core::Duration;
using platform::core::Error;

Poster::Poster(PosterOptions options, platform::log::Logger log)
    : options_(options), log_(std::move(log)) {}

// With the default options, a 503 asking for 120 s pauses 30 s. Without a usable Retry-After the
// backoff applies: 1 s for retry 0, 4 s for retry 2.
Duration Poster::PauseBefore(int retry, const platform::http::Response* answer) const {
  if (answer != nullptr && answer->status == 503) {
    // The server's Retry-After sets the pause, capped like the others.
    auto after =
        platform::http::ParseRetryAfter(answer->Header("Retry-After"), platform::core::Now());
    if (after) return std::min<Duration>(*after, options_.max_pause);
  }
  return platform::http::Backoff(options_.base_pause, retry, options_.max_pause);
}

Error Poster::Post(const platform::core::Context& ctx, const std::string& url,
                   const std::string& body) {
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = options_.attempt_timeout;

  Error last;
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    auto answer = client_.Do(ctx, req);
    if (!answer.ok()) {
      last = answer.error();
      if (platform::http::PermanentFailure(last) || ctx.Done()) return last;
    } else {
      int status = answer->status;
      if (status == 429) return Error();  // the receiver sheds load: drop the event
      // Status 0 skips this branch and is retried like the retryable statuses.
      if (status != 0 && !platform::http::RetryableStatus(status)) {
        if (status >= 400 && status < 500) {
          log_.Error(Error::Format("{} {} returned status {}", "POST",
                                   platform::http::RedactURL(url), status),
                     "unable to record event");
        }
        return Error();
      }
      last = Error::Format("unexpected status {}", status);
    }
    // Leaves before the pause, so five attempts wait four times.
    if (attempt + 1 == options_.attempts) break;
    ctx.WaitFor(PauseBefore(attempt, answer.ok() ? &*answer : nullptr));
    // Checked after the pause so that a context that ended meanwhile starts no further request.
    if (ctx.Done()) return ctx.Err();
  }
  return Error::Format("POST {} giving up after {} attempt(s): {}", platform::http::RedactURL(url),
                       options_.attempts, last.text());
}

}  // namespace pkg::runtime::events
