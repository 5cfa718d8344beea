#include "pkg/runtime/events/poster.h"

#include <cmath>
#include <cstdlib>

#include "platform/http/url.h"

namespace pkg::runtime::events {
namespace {

using platform::core::Duration;
using platform::core::Error;
using platform::http::TransportFailure;

// Transport failures that another attempt cannot mend.
bool Permanent(const Error& err) {
  const auto* failure = err.Find<TransportFailure>();
  if (failure == nullptr) return false;
  switch (failure->reason) {
    case TransportFailure::Reason::kTooManyRedirects:
    case TransportFailure::Reason::kUnsupportedScheme:
    case TransportFailure::Reason::kInvalidRequest:
    case TransportFailure::Reason::kUntrustedCertificate:
      return true;
    default:
      return false;
  }
}

}  // namespace

Poster::Poster(PosterOptions options, platform::log::Logger log)
    : options_(options), log_(std::move(log)) {}

Duration Poster::PauseBefore(int retry, const platform::http::Response* answer) const {
  if (answer != nullptr && answer->status == 503) {
    // A Retry-After in seconds sets the pause, capped like the others.
    std::string after = answer->Header("Retry-After");
    char* end = nullptr;
    long secs = after.empty() ? -1 : std::strtol(after.c_str(), &end, 10);
    if (secs >= 0 && end != nullptr && *end == '\0') {
      return std::min<Duration>(std::chrono::seconds(secs), options_.max_pause);
    }
  }
  double pause = static_cast<double>(options_.base_pause.count()) * std::pow(2.0, retry);
  return std::min<Duration>(Duration(static_cast<int64_t>(std::min(pause, 9.0e18))),
                            options_.max_pause);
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
      if (Permanent(last) || ctx.Done()) return last;
    } else {
      int status = answer->status;
      if (status == 429) return Error();  // the receiver sheds load: drop the event
      if (status != 0 && (status < 500 || status == 501)) {
        if (status >= 400 && status < 500) {
          log_.Error(Error::Format("{} {} returned status {}", "POST",
                                   platform::http::RedactURL(url), status),
                     "unable to record event");
        }
        return Error();
      }
      last = Error::Format("unexpected status {}", status);
    }
    if (attempt + 1 == options_.attempts) break;
    ctx.WaitFor(PauseBefore(attempt, answer.ok() ? &*answer : nullptr));
    if (ctx.Done()) return ctx.Err();
  }
  return Error::Format("POST {} giving up after {} attempt(s): {}", platform::http::RedactURL(url),
                       options_.attempts, last.text());
}

}  // namespace pkg::runtime::events
