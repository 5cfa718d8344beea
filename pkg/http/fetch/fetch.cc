/*
 * Downloads an archive over HTTP, checks its size and digest, then unpacks it into a directory or
 * leaves it there as a file. Options fill a Settings value that New completes with a default
 * sleeper and clock. FetchWithContext loops over attempts, streaming a 200 body straight to disk
 * through a callback and recording in a Transfer what went wrong. After the loop it reports failed
 * requests first, and only then verifies, extracts and closes the file. URLs are masked before
 * they enter logs and request errors.
 */
#include "pkg/http/fetch/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "pkg/http/fetch/digest.h"
#include "pkg/tar/source.h"
#include "platform/core/os_error.h"
#include "platform/http/retry/retry.h"
#include "platform/http/retry/status_text.h"
#include "platform/http/url.h"

namespace pkg::http::fetch {

using platform::core::OsError;
using platform::http::StatusLine;
using platform::http::TransportFailure;

const Error& ErrFileNotFound() {
  static const Error e = Error::New("file not found", platform::core::ErrorKind::kNotFound);
  return e;
}

Option WithRetries(int retries) {
  return [retries](Settings& s) { s.retries = retries; };
}
Option WithMaxDownloadSize(int64_t bytes) {
  return [bytes](Settings& s) { s.max_download_size = bytes; };
}
Option WithUntar(std::vector<tar::TarOption> opts) {
  return [opts = std::move(opts)](Settings& s) { s.untar_opts = opts; };
}
Option WithHostnameOverwrite(std::string host) {
  return [host = std::move(host)](Settings& s) { s.hostname_overwrite = host; };
}
Option WithLogger(platform::log::Logger logger) {
  return [logger = std::move(logger)](Settings& s) { s.logger = logger; };
}
Option WithSHA1Digests() {
  return [](Settings& s) { s.allow_sha1 = true; };
}
Option WithSleeper(Sleeper sleeper) {
  return [sleeper = std::move(sleeper)](Settings& s) { s.sleeper = sleeper; };
}
Option WithClock(std::function<platform::core::Time()> now) {
  return [now = std::move(now)](Settings& s) { s.now = now; };
}
Option WithAttemptTimeout(Duration d) {
  return [d](Settings& s) { s.attempt_timeout = d; };
}

namespace {

constexpr size_t kDrainLimit = 4096;

// Hides user information in a text: the URL itself and any other
// "scheme://user:password@" form are shown with "xxxxx" in its place.
std::string Mask(const std::string& text, const std::string& url) {
  std::string out = text;
  const std::string red = platform::http::RedactURL(url);
  if (red != url) {
    // Moving on by the length of the replacement keeps the inserted text from being searched
    // again.
    for (size_t at = 0; (at = out.find(url, at)) != std::string::npos; at += red.size()) {
      out.replace(at, url.size(), red);
    }
  }
  return platform::http::RedactURLsInText(out);
}

// A copy of err whose texts no longer show the URL's password.
Error MaskError(const Error& err, const std::string& url) {
  std::string text = Mask(err.text(), url);
  if (text == err.text()) return err;
  // The TransportFailure detail is rebuilt with the new text so that its reason can still be found
  // on the masked error. An error that needed no masking is returned as it is.
  if (const auto* tf = err.Find<TransportFailure>()) {
    return Error::WithDetail(text, err.kind(), std::make_shared<TransportFailure>(tf->reason));
  }
  return Error::New(text, err.kind());
}

// The file the body goes to: a temporary file when extracting, else the
// target file itself.
struct Target {
  // -1 means not open, which FetchWithContext also uses to tell whether a body has arrived yet.
  int fd = -1;
  std::string path;
  bool remove = false;

  // Cleans up on every return path. The path survives Close, so a temporary file is still removed
  // after a normal close.
  ~Target() {
    if (fd >= 0) ::close(fd);
    if (remove && !path.empty()) ::unlink(path.c_str());
  }
  Error Close() {
    if (fd < 0) return Error();
    int rc = ::close(fd);
    // Cleared even when close fails, so that the destructor does not close the same descriptor
    // number again.
    fd = -1;
    if (rc != 0) return OsError("close", path, errno);
    return Error();
  }
};

Error CreateTemp(Target& t) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  std::string tmpl = dir + "/fetch.XXXXXX.tmp";
  // The 4 is the length of the ".tmp" suffix, which mkstemps leaves alone while it replaces the X
  // characters before it.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return OsError("open", dir + "/fetch.*.tmp", errno);
  ::fchmod(fd, 0600);
  t.fd = fd;
  t.path = tmpl;
  t.remove = true;
  return Error();
}

// The state of one attempt's transfer.
struct Transfer {
  int64_t limit = 0;  // > 0: copy at most this many bytes
  int64_t copied = 0;
  // Bytes received beyond limit; anything above zero makes the download fail.
  int64_t surplus = 0;
  size_t drained = 0;
  Error copy_err;
  // Kept apart from copy_err because without a target file the later steps cannot run.
  Error create_err;
  bool body_200 = false;
};

}  // namespace

// The lambda reads settings_, so that member has to be initialised before client_. The
// environment's proxy is used only when no proxy was set explicitly.
ArchiveFetcher::ArchiveFetcher(Settings s)
    : settings_(std::move(s)), client_([&] {
        platform::http::ClientOptions o = settings_.client;
        o.follow_redirects = true;
        o.max_redirects = 10;
        o.proxy_from_environment = o.proxy.empty();
        o.connect_timeout = std::chrono::seconds(30);
        return o;
      }()) {}

// Options run in order, so a later one overrides an earlier one for the same field.
std::unique_ptr<ArchiveFetcher> ArchiveFetcher::New(const std::vector<Option>& options) {
  Settings s;
  for (const auto& o : options) o(s);
  if (!s.sleeper) {
    s.sleeper = [](const Context& ctx, Duration d) -> Error {
      // A zero or negative wait does not sleep but still reports a context that has ended.
      if (d <= Duration::zero()) return ctx.Err();
      if (ctx.WaitFor(d)) return ctx.Err();
      return Error();
    };
  }
  if (!s.now) s.now = platform::core::Now;
  return std::unique_ptr<ArchiveFetcher>(new ArchiveFetcher(std::move(s)));
}

Error ArchiveFetcher::FetchWithContext(const Context& ctx, std::string_view url_in,
                                       std::string_view digest, const std::string& dir) {
  const Settings& s = settings_;
  std::string url(url_in);
  if (!s.hostname_overwrite.empty()) {
    auto u = platform::http::ParseURL(url);
    if (!u.ok()) return u.error();
    u->host = s.hostname_overwrite;
    url = u->String();
  }
  // Computed after the hostname is replaced, so messages show the host that was actually asked.
  const std::string masked = platform::http::RedactURL(url);
  const bool extract = s.untar_opts.has_value();

  Target target;
  // Called only once a 200 response is known, so a failed request leaves no file behind.
  auto open_target = [&]() -> Error {
    if (extract) {
      if (Error e = CreateTemp(target)) return Error::Wrap(e, "failed to create temp file");
      return Error();
    }
    std::string name = s.filename;
    // Takes what follows the last slash: a URL ending in "/a/b.tgz" gives "b.tgz".
    if (name.empty()) name = url.substr(url.rfind('/') + 1);
    std::string path = dir + "/" + name;
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, s.file_mode);
    if (fd < 0) return Error::Wrap(OsError("open", path, errno), "failed to create target file");
    target.fd = fd;
    target.path = path;
    return Error();
  };

  platform::http::Request req;
  req.method = "GET";
  req.url = url;

  // Retries come on top of the first attempt: 3 gives four attempts, and a negative value gives
  // one.
  const int attempts = std::max(s.retries, 0) + 1;
  platform::http::Response head;
  Transfer tr;
  int status = 0;
  Error last_cause;
  bool gave_up = false;
  int attempt = 0;
  for (;; ++attempt) {
    // A fresh transfer for every attempt.
    tr = Transfer();
    tr.limit = s.max_download_size;
    if (target.fd >= 0) {
      if (::ftruncate(target.fd, 0) != 0 || ::lseek(target.fd, 0, SEEK_SET) != 0) {
        return Error::Wrap(OsError("truncate", target.path, errno), "failed to copy temp contents");
      }
    }
    head = platform::http::Response();
    auto on_data = [&](std::string_view chunk) -> bool {
      // Relies on Stream having filled in head.status before it delivers the first chunk.
      if (head.status != 200) {
        // A response that is not used is read only a little, then dropped.
        tr.drained += chunk.size();
        return tr.drained < kDrainLimit;
      }
      if (!tr.body_200) {
        tr.body_200 = true;
        if (target.fd < 0) {
          if (Error e = open_target()) {
            tr.create_err = e;
            return false;
          }
        }
      }
      std::string_view keep = chunk;
      if (tr.limit > 0) {
        // With a limit of 10, 8 bytes copied and a chunk of 5, room is 2: two bytes are kept and
        // surplus grows by 3.
        const int64_t room = std::max<int64_t>(tr.limit - tr.copied, 0);
        if (static_cast<int64_t>(keep.size()) > room) {
          tr.surplus += static_cast<int64_t>(keep.size()) - room;
          keep = keep.substr(0, static_cast<size_t>(room));
        }
      }
      if (!tr.copy_err) {
        while (!keep.empty()) {
          // A write may take only part of the data; the loop goes on with the remainder.
          ssize_t w = ::write(target.fd, keep.data(), keep.size());
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            tr.copy_err = OsError("write", target.path, errno);
            break;
          }
          keep.remove_prefix(static_cast<size_t>(w));
          tr.copied += w;
        }
      }
      // Keep reading past the limit only to count the surplus.
      return !tr.copy_err || tr.limit > 0;
    };
    // The timeout covers a single attempt, while ctx still bounds the whole call. Cancelling
    // straight after Stream means the attempt's context is not held during the wait.
    auto attempt_ctx = Context::WithTimeout(ctx, s.attempt_timeout);
    auto result = client_.Stream(attempt_ctx.ctx, req, on_data, &head);
    attempt_ctx.cancel();

    if (result.ok()) {
      status = *result;
      if (status == 200) break;
      // Leaves gave_up false, so the status itself is turned into an error after the loop.
      if (!platform::http::RetryableStatus(status)) break;
      // Only 5xx statuses record a cause; after a retryable status below 500 the final message has
      // just the attempt count.
      last_cause =
          status >= 500 ? Error::Format("unexpected HTTP status {}", StatusLine(status)) : Error();
    } else {
      Error cause = MaskError(result.error(), url);
      if (tr.body_200 || head.status == 200) {
        // The answer was good, its body broke off (perhaps before its first
        // byte): a failed copy, not a failed request to ask again.
        status = 200;
        // An earlier write error is kept, since it is the reason the stream was stopped.
        if (!tr.copy_err) tr.copy_err = cause;
        break;
      }
      if (s.logger) {
        s.logger->Info("request failed",
                       {{"error", cause.text()}, {"method", "GET"}, {"url", masked}});
      }
      // Asks the caller's context, not the attempt's, so a timeout of one attempt does not count
      // as cancellation.
      if (ctx.Done()) {
        last_cause = ctx.Err();
        gave_up = true;
        break;
      }
      last_cause = cause;
      if (platform::http::PermanentFailure(result.error())) {
        gave_up = true;
        break;
      }
    }
    // attempt counts from zero: with four attempts the loop gives up at attempt 3 and reports 4.
    if (attempt + 1 >= attempts) {
      gave_up = true;
      break;
    }
    Duration wait = platform::http::Backoff(s.min_wait, attempt, s.max_wait);
    // A readable Retry-After header on these two statuses replaces the computed backoff.
    if (result.ok() && (status == 429 || status == 503)) {
      if (auto ra = platform::http::ParseRetryAfter(head.Header("Retry-After"), s.now())) {
        wait = *ra;
      }
    }
    if (Error e = s.sleeper(ctx, wait)) return Error::Wrap(e, "failed to download archive");
  }

  if (gave_up) {
    const int n = attempt + 1;
    Error err = last_cause
                    ? Error::Wrapf(last_cause, "GET {} giving up after {} attempt(s)", masked, n)
                    : Error::Format("GET {} giving up after {} attempt(s)", masked, n);
    return Error::Wrap(err, "failed to download archive");
  }
  if (status == 404) return ErrFileNotFound();
  if (status != 200) {
    return Error::Format("failed to download archive from {} (status: {})", masked,
                         StatusLine(status));
  }
  // Must come before finish, which would take the closed target for an empty body and try to open
  // it again.
  if (tr.create_err) return tr.create_err;

  // Runs the rest and then closes the file, joining a close failure.
  auto finish = [&]() -> Error {
    // Tested before the digest, because a truncated file would otherwise show up as a mere
    // mismatch.
    if (tr.surplus > 0) {
      return Error::Format("artifact is {} bytes greater than the max download size of {} bytes",
                           tr.surplus, s.max_download_size);
    }
    if (tr.copy_err) return Error::Wrap(tr.copy_err, "failed to copy temp contents");
    // No chunk arrived, so the file is created here and the digest is checked against zero bytes.
    if (target.fd < 0) {
      if (Error e = open_target()) return e;  // an empty body
    }
    // Writing left the offset at the end, and VerifyDigest hashes from the current offset.
    if (::lseek(target.fd, 0, SEEK_SET) != 0) {
      return Error::Wrap(OsError("seek", target.path, errno), "failed to seek back to beginning");
    }
    if (Error e = VerifyDigest(target.fd, digest, s.allow_sha1))
      return Error::Wrap(e, "failed to verify archive");
    if (!extract) return Error();
    // Hashing read to the end of the file, so it has to be rewound once more. Nothing is unpacked
    // until the digest has matched.
    if (::lseek(target.fd, 0, SEEK_SET) != 0) {
      return Error::Wrap(OsError("seek", target.path, errno),
                         "failed to seek back to beginning again");
    }
    // Works on a copy, so that repeated fetches do not keep adding the option to the settings.
    std::vector<tar::TarOption> opts = *s.untar_opts;
    opts.push_back(tar::WithSkipSymlinks());
    tar::FdSource src(target.fd);
    if (Error e = tar::Untar(src, dir, opts)) {
      return Error::Wrap(
          e, "failed to extract archive (check whether file size exceeds max download size)");
    }
    return Error();
  };
  Error err = finish();
  // Closed explicitly because the destructor ignores the result of close, which can report a
  // failed write. If both steps fail, the caller gets both errors.
  Error close_err = target.Close();
  if (close_err) {
    close_err = Error::Wrap(close_err, "failed to close file");
    return err ? Error::Join({err, close_err}) : close_err;
  }
  return err;
}

}  // namespace pkg::http::fetch
