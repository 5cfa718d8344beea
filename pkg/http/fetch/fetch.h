// The archive fetcher: downloads one artifact over HTTP with retries,
// checks it against its announced digest and unpacks it into a directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tar/tar.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"

namespace pkg::http::fetch {

using platform::core::Context;
using platform::core::Duration;
using platform::core::Error;

// "file not found": the server answered 404. Test with Error::Is.
const Error& ErrFileNotFound();

// Waits for d unless the context ends first; returns the context's error
// when it does. Tests replace it so retries do not sleep.
using Sleeper = std::function<Error(const Context& ctx, Duration d)>;

struct Settings {
  int retries = 0;
  int64_t max_download_size = 0;  // <= 0: no limit
  unsigned file_mode = 0600;
  std::optional<std::vector<tar::TarOption>> untar_opts;  // set: extract
  std::string hostname_overwrite;
  std::string filename;
  std::optional<platform::log::Logger> logger;
  bool allow_sha1 = false;  // "sha1:" digests accepted (the artifact generator)
  // Each attempt ends after this long; the caller's context bounds the whole.
  Duration attempt_timeout = std::chrono::minutes(10);
  Duration min_wait = std::chrono::seconds(5);
  Duration max_wait = std::chrono::seconds(30);
  Sleeper sleeper;
  std::function<platform::core::Time()> now;
  platform::http::ClientOptions client;
};

using Option = std::function<void(Settings&)>;

Option WithRetries(int retries);
Option WithMaxDownloadSize(int64_t bytes);
Option WithUntar(std::vector<tar::TarOption> opts);
Option WithHostnameOverwrite(std::string host);
Option WithLogger(platform::log::Logger logger);
// Accepts "sha1:" digests besides sha256, sha384, sha512 and blake3.
Option WithSHA1Digests();
// For tests and special callers.
Option WithSleeper(Sleeper sleeper);
Option WithClock(std::function<platform::core::Time()> now);
Option WithAttemptTimeout(Duration d);

class ArchiveFetcher {
 public:
  static std::unique_ptr<ArchiveFetcher> New(const std::vector<Option>& options);

  // Downloads url, verifies it against digest and extracts it into dir.
  Error FetchWithContext(const Context& ctx, std::string_view url, std::string_view digest,
                         const std::string& dir);

  const Settings& settings() const { return settings_; }

 private:
  explicit ArchiveFetcher(Settings s);
  Settings settings_;
  platform::http::Client client_;
};

}  // namespace pkg::http::fetch
