// Delivery of event documents to the events receiver: five attempts of five
// seconds each, with doubling pauses.
#pragma once

#include <functional>
#include <string>

#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"

namespace pkg::runtime::events {

struct PosterOptions {
  int attempts = 5;
  platform::core::Duration attempt_timeout = std::chrono::seconds(5);
  // The pause before retry n is base * 2^n, at most max_pause.
  platform::core::Duration base_pause = std::chrono::seconds(1);
  platform::core::Duration max_pause = std::chrono::seconds(30);
};

class Poster {
 public:
  Poster(PosterOptions options, platform::log::Logger log);

  // POSTs the JSON body. Success for any answer but 0 and 5xx (except 501),
  // which are retried; a 429 ends the exchange silently. Other 4xx answers
  // are logged. Returns the last failure when attempts run out.
  platform::core::Error Post(const platform::core::Context& ctx, const std::string& url,
                             const std::string& body);

 private:
  platform::core::Duration PauseBefore(int retry, const platform::http::Response* answer) const;

  PosterOptions options_;
  platform::log::Logger log_;
  platform::http::Client client_;
};

}  // namespace pkg::runtime::events
