/*
 * Runs HTTP requests through libcurl and turns its results into statuses or typed errors. Do and
 * Stream each fill a Transfer, saying where the body goes, and pass it to Impl::Perform. That
 * checks the request, takes a Slot from the idle list, sets its options and drives it until the
 * transfer or the Context ends, while the callbacks write status, headers and body into the
 * Transfer. The Slot goes back to the list before the outcome is translated. Threads share the
 * idle list, guarded by a mutex, and the Share, which has its own locks.
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "platform/core/strings.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"

namespace platform::http {
namespace {

using platform::core::ErrorKind;
using Reason = TransportFailure::Reason;
using Clock = std::chrono::steady_clock;

// Caps the slots kept for reuse, not the number of calls running at once; Acquire makes new slots
// whenever the list is empty.
constexpr size_t kMaxIdleSlots = 32;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS answers and TLS sessions are shared by all transfers of a Client.
// Connections are not: libcurl cannot share them safely between threads, so
// each Slot keeps its own idle connections instead.
class Share {
 public:
  // The lock callbacks find the mutexes through the address stored here, which is why a Share
  // can't be copied.
  Share() {
    handle_ = curl_share_init();
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* handle() const { return handle_; }

 private:
  // There is one mutex for each kind of shared data. The access mode is ignored, so readers
  // exclude each other too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[data].unlock();
  }
  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// One transfer at a time: an easy handle driven by its own multi handle, so
// the wait can be woken the moment the Context ends. The multi handle keeps
// the slot's idle connections between transfers.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // Neither handle may be in use here: Perform removes the easy handle from the multi handle
  // before giving the slot back.
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// Lets the Context's end wake the transfer's wait, and never touches a multi
// handle that has gone back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  // The lock is held during the wakeup call, so Detach can't return while another thread is still
  // using the handle.
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// State of one call, reached by the libcurl callbacks through their user pointer. Exactly one of
// `body` (set by Do) and `on_data` (set by Stream) is non-null.
struct Transfer {
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  Response head;  // status and headers
  bool head_ready = false;
  Response* head_out = nullptr;
  std::string* body = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  int64_t limit = 0;
  // Counts bytes as OnBody gets them, after gzip decoding, so a small compressed answer that
  // expands past the limit is still stopped.
  int64_t received = 0;
  bool too_large = false;
  bool stopped = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Runs its work once: at the first body chunk, or from Perform after the loop when no chunk
  // came. It needs the easy handle before that is reset, since reset would lose the status.
  void FinishHead() {
    if (head_ready) return;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    head_ready = true;
    // Size the body once when the length is announced (and sane).
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Without a limit, up to 64 MiB is reserved on the server's word alone. With a larger
    // announced length the string just grows as data arrives.
    if (body != nullptr && length > 0 && length <= (limit > 0 ? limit : (int64_t{64} << 20))) {
      body->reserve(static_cast<size_t>(length));
    }
    if (head_out != nullptr) {
      head_out->status = head.status;
      head_out->headers = head.headers;
      head_out->body.clear();
    }
  }
};

// libcurl passes one header line at a time, with its line ending and no terminating null. The
// blank line that closes the headers has no colon and is skipped.
size_t OnHeader(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 100 Continue or a redirect).
    t->head.headers = Headers();
  } else if (size_t colon = line.find(':'); colon != line.npos && colon > 0) {
    t->head.headers.Add(std::string(line.substr(0, colon)),
                        std::string(platform::core::TrimSpace(line.substr(colon + 1))));
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

size_t OnBody(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->FinishHead();
  t->received += static_cast<int64_t>(len);
  // Tested before the chunk is handed on, so the chunk that crosses the limit is dropped whole.
  // With a limit of 10 and chunks of 8 and 5 bytes, the receiver sees only the first 8.
  if (t->limit > 0 && t->received > t->limit) {
    t->too_large = true;
    return 0;  // any short count aborts the transfer
  }
  if (t->on_data != nullptr) {
    if (!(*t->on_data)(std::string_view(ptr, len))) {
      // libcurl reports the short count as a write error; this flag lets Perform recognise the
      // caller's wish to stop and return the status instead.
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->body->append(ptr, len);
  return len;
}

// A non-zero result makes libcurl abort, which Perform reports as the end of the Context.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  // The result is the head of the whole list, including the old nodes. The old pointer must
  // therefore be released and not freed. On failure the result is null and the old list stays
  // owned.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

bool HasHeader(const Request& req, std::string_view name) {
  for (const auto& [n, v] : req.headers) {
    if (platform::core::ToLower(n) == platform::core::ToLower(name)) return true;
  }
  return false;
}

// A colon in a bare host means an IPv6 address, which needs brackets before a port can follow:
// "::1" becomes "[::1]".
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
}

}  // namespace

// Only the text after the first character is lowered: "DELETE" gives "Delete".
std::string MethodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method.substr(0, 1));
  out += platform::core::ToLower(method.substr(1));
  return out;
}

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}

  ClientOptions options;
  // Must stay declared before `idle`. Members are destroyed in reverse order, and a share can't be
  // cleaned up while easy handles still use it.
  Share share;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  // Takes the slot returned last. A new slot is created outside the lock and without waiting for
  // others to be returned.
  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  void Release(std::unique_ptr<Slot> slot) {
    // Reset drops every option, many of which point into the finished call's memory, but keeps the
    // open connections. A slot that finds the list full is destroyed with its connections, after
    // the lock is released.
    curl_easy_reset(slot->easy);
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }

  Result<int> Perform(const Context& ctx, const Request& req, Transfer& t, bool streaming);
};

// Runs one request to its end on the calling thread and returns the status. `streaming` only
// decides whether the client's default timeout applies. Requests that fail the checks return
// before a slot is taken.
Result<int> Client::Impl::Perform(const Context& ctx, const Request& req, Transfer& t,
                                  bool streaming) {
  const std::string op = MethodForError(req.method);
  const std::string shown = platform::core::Quote(RedactURL(req.url));
  auto fail = [&](std::string why, ErrorKind kind, Reason reason) -> Error {
    return Error::WithDetail(fmt::format("{} {}: {}", op, shown, why), kind,
                             std::make_shared<TransportFailure>(reason));
  };
  auto ended = [&]() -> Error { return Error::Wrapf(ctx.Err(), "{} {}", op, shown); };

  if (!IsToken(req.method)) {
    return fail(fmt::format("invalid method {}", platform::core::Quote(req.method)),
                ErrorKind::kInvalid, Reason::kInvalidRequest);
  }
  auto parsed = ParseURL(req.url);
  if (!parsed.ok()) {
    return fail(parsed.error().text(), ErrorKind::kInvalid, Reason::kInvalidRequest);
  }
  URL url = std::move(parsed.value());
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", platform::core::Quote(url.scheme)),
                ErrorKind::kInvalid, Reason::kUnsupportedScheme);
  }
  if (url.host.empty() || !url.opaque.empty()) {
    return fail("no Host in request URL", ErrorKind::kInvalid, Reason::kInvalidRequest);
  }
  // Names and values are later joined into raw header lines, where a line break would start
  // another header.
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) {
      return fail(fmt::format("invalid header field name {}", platform::core::Quote(name)),
                  ErrorKind::kInvalid, Reason::kInvalidRequest);
    }
    if (!ValidHeaderValue(value)) {
      // The value may be a secret: name only.
      return fail(fmt::format("invalid header field value for {}", platform::core::Quote(name)),
                  ErrorKind::kInvalid, Reason::kInvalidRequest);
    }
  }
  if (ctx.Done()) return ended();

  std::unique_ptr<Slot> slot = Acquire();
  if (slot->multi == nullptr || slot->easy == nullptr) {
    return fail("cannot allocate transfer", ErrorKind::kUnknown, Reason::kOther);
  }
  CURL* e = slot->easy;
  t.easy = e;
  t.ctx = &ctx;

  // libcurl keeps pointers to the lists without copying them, so they must live until the transfer
  // is over.
  Slist headers;
  std::string target = url.String();
  std::string connect_to;
  Slist connect_to_list;
  const TLSConfig& tls = options.tls;
  if (url.scheme == "https" && !tls.server_name.empty() && tls.server_name != url.Hostname()) {
    // Check the certificate against (and send SNI for) the server name while
    // connecting to the address in the URL; the Host header stays the URL's.
    std::string port = url.Port().empty() ? "443" : url.Port();
    URL rewritten = url;
    rewritten.host = Bracketed(tls.server_name);
    if (!url.Port().empty()) rewritten.host.append(":").append(url.Port());
    target = rewritten.String();
    connect_to = fmt::format("{}:{}:{}:{}", Bracketed(tls.server_name), port,
                             Bracketed(url.Hostname()), port);
    Append(connect_to_list, connect_to);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_list.get());
    if (!HasHeader(req, "Host")) Append(headers, fmt::format("Host: {}", url.host));
  }

  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share.handle());
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Larger reads for big bodies (downloads, long lists); the default is 16 KiB.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  // Keeps the header lines of a proxy's CONNECT reply away from OnHeader.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout).count()));
  Duration timeout = req.timeout;
  if (timeout <= Duration::zero() && !streaming) timeout = options.timeout;
  if (timeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // Zero would mean no limit to libcurl, so a positive timeout under a millisecond is raised to
    // 1: 500 microseconds would otherwise become 0.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (options.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }

  // Proxy: explicit, from the environment when asked, otherwise none (libcurl
  // would read the environment on its own).
  std::string proxy = options.proxy;
  if (proxy.empty() && options.proxy_from_environment) proxy = ProxyFromEnvironment(url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // Set to empty so that a no_proxy variable in the environment can't bypass the proxy chosen
  // above.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  // TLS.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The blobs point into the client's options without copying, so those strings must stay
  // unchanged while the transfer runs.
  curl_blob ca{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_NOCOPY};
  curl_blob cert{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_NOCOPY};
  if (!tls.ca_pem.empty()) {
    // Clears libcurl's default trust locations so that only the given roots count. This has to
    // come before `ca_dir` is applied below, or it would wipe that out.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!tls.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, tls.ca_dir.c_str());
  if (!tls.cert_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
  }
  if (!tls.key_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
  }
  // The certificate chain and the host name are checked separately, so both switches must go off.
  if (tls.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Headers: the caller's, plus removal of libcurl's defaults that a caller
  // did not ask for.
  for (const auto& [name, value] : req.headers) {
    // libcurl reads "Name:" as a request to remove the header; "Name;" is its way of sending one
    // with an empty value.
    Append(headers, value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  // Nothing after the colon removes the header libcurl would add itself: a wildcard Accept,
  // "Expect: 100-continue" for larger bodies, and a form Content-Type for posted data.
  if (!HasHeader(req, "Accept")) Append(headers, "Accept:");
  if (!HasHeader(req, "Expect")) Append(headers, "Expect:");
  if (!HasHeader(req, "Content-Type")) Append(headers, "Content-Type:");
  if (!options.user_agent.empty() && !HasHeader(req, "User-Agent")) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  // With this option libcurl also decodes the answer. A caller who sets Accept-Encoding gets the
  // bytes as sent, and a Range must not be mixed with compression, as its offsets would then refer
  // to the encoded bytes.
  if (!HasHeader(req, "Accept-Encoding") && !HasHeader(req, "Range") && req.method != "HEAD") {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // Method and body.
  const std::string& m = req.method;
  if (m == "HEAD") {
    // Tells libcurl to expect no body; changing only the method word would leave it waiting for
    // one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // POST, PUT and PATCH take this path even when empty, so that a length of zero is sent. The
    // body isn't copied, and its size is given explicitly because it may contain null bytes.
    if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  t.limit = req.max_response_bytes > 0 ? req.max_response_bytes : options.max_response_bytes;
  if (t.limit > 0) {
    // Refuses a too large announced length early; OnBody covers answers that announce none or grow
    // when decoded.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Without this the progress callback is never called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // Drive the transfer, waking at once when the Context ends.
  auto waker = std::make_shared<Waker>();
  // Set before registering, because the Context may end as soon as the callback is in place. A
  // wakeup sent before the poll begins isn't lost: the next poll returns at once.
  waker->multi = slot->multi;
  auto registration = ctx.OnDone([waker] { waker->Wake(); });
  const auto start = Clock::now();
  curl_multi_add_handle(slot->multi, e);
  bool ctx_ended = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(slot->multi, &running);
    // Tested before the Context, so a transfer that finished in this round counts even if the
    // Context has just ended.
    if (mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      ctx_ended = true;
      break;
    }
    int wait_ms = 1000;
    if (auto deadline = ctx.Deadline()) {
      // Rounded up so that a last fraction of a millisecond doesn't turn into a busy loop of zero
      // waits. With 250.2 ms left the wait is 251, with 5 s it is 1000, and past the deadline it
      // is 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
    }
    mc = curl_multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) break;
  }
  CURLcode rc = CURLE_OK;
  if (!ctx_ended && mc == CURLM_OK) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  const auto elapsed = Clock::now() - start;
  // Covers answers without a body. Like the error number below, it must be read before Release
  // resets the handle.
  if (!ctx_ended) t.FinishHead();
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  // The order matters: the handle leaves the multi handle and the waker lets go of it before
  // Release, because another thread may take the slot right afterwards.
  curl_multi_remove_handle(slot->multi, e);
  registration.Reset();
  waker->Detach();
  Release(std::move(slot));
  t.easy = nullptr;

  if (mc != CURLM_OK) {
    return fail(curl_multi_strerror(mc), ErrorKind::kUnknown, Reason::kOther);
  }
  // From here the first matching cause wins: the end of the Context, then the size limit, then a
  // stop by the caller, and only then libcurl's own code.
  if (ctx_ended || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) return ended();
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("response body exceeds the limit of {} bytes", t.limit),
                ErrorKind::kUnknown, Reason::kResponseTooLarge);
  }
  if (t.stopped) return t.head.status;
  // The buffer usually names the concrete problem; the generic text is used when libcurl wrote
  // nothing there.
  const std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OK:
      return t.head.status;
    case CURLE_OPERATION_TIMEDOUT:
      if (ctx.Done()) return ended();
      // libcurl uses the same code when the connect timeout expires. The elapsed time tells them
      // apart, with 5 ms of slack: for a 10 s timeout, 9.997 s counts as the request's limit,
      // while 2 s gives libcurl's own text.
      if (timeout > Duration::zero() && elapsed >= timeout - std::chrono::milliseconds(5)) {
        return fail(
            fmt::format("request timed out after {}", platform::core::FormatDuration(timeout)),
            ErrorKind::kTimeout, Reason::kTimeout);
      }
      return fail(detail, ErrorKind::kTimeout, Reason::kTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fail(fmt::format("dial tcp: lookup {}: no such host", url.Hostname()),
                  ErrorKind::kUnavailable, Reason::kResolve);
    case CURLE_COULDNT_CONNECT:
      // With a proxy, the refused address may be the proxy's, so naming the URL's host would
      // mislead.
      if (os_errno == ECONNREFUSED && proxy.empty()) {
        std::string port = url.Port().empty() ? (url.scheme == "https" ? "443" : "80") : url.Port();
        return fail(fmt::format("dial tcp {}:{}: connect: connection refused",
                                Bracketed(url.Hostname()), port),
                    ErrorKind::kUnavailable, Reason::kConnect);
      }
      return fail(detail, ErrorKind::kUnavailable, Reason::kConnect);
    case CURLE_COULDNT_RESOLVE_PROXY:
      // A proxy URL can carry a user and password, so the text goes through RedactURL.
      return fail(RedactURL(detail), ErrorKind::kUnavailable, Reason::kConnect);
    case CURLE_PEER_FAILED_VERIFICATION:
      return fail(fmt::format("tls: failed to verify certificate: {}", detail), ErrorKind::kUnknown,
                  Reason::kUntrustedCertificate);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return fail(fmt::format("tls: {}", detail), ErrorKind::kUnknown, Reason::kTLS);
    case CURLE_TOO_MANY_REDIRECTS:
      return fail(fmt::format("stopped after {} redirects", options.max_redirects),
                  ErrorKind::kUnknown, Reason::kTooManyRedirects);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail(detail, ErrorKind::kInvalid, Reason::kUnsupportedScheme);
    // The connection broke during the exchange, so these are reported as unavailable instead of
    // unknown.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return fail(detail, ErrorKind::kUnavailable, Reason::kOther);
    default:
      return fail(detail, ErrorKind::kUnknown, Reason::kOther);
  }
}

Client::Client(ClientOptions options) {
  // Must come first, since building Impl already creates a libcurl share handle.
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(options));
}

Client::~Client() = default;
// A moved-from Client has no Impl and may only be destroyed or assigned to.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

// The body is collected apart from the Response and moved in on success; after an error, the part
// already received is discarded.
Result<Response> Client::Do(const Context& ctx, const Request& req) {
  Transfer t;
  std::string body;
  t.body = &body;
  auto status = impl_->Perform(ctx, req, t, /*streaming=*/false);
  if (!status.ok()) return status.error();
  Response resp;
  resp.status = *status;
  resp.headers = std::move(t.head.headers);
  resp.body = std::move(body);
  return resp;
}

Result<int> Client::Stream(const Context& ctx, const Request& req,
                           std::function<bool(std::string_view chunk)> on_data, Response* head) {
  Transfer t;
  // Points at this call's own parameter, which outlives the transfer because Perform returns only
  // when it is over. The function runs on the calling thread and must not be empty.
  t.on_data = &on_data;
  t.head_out = head;
  auto status = impl_->Perform(ctx, req, t, /*streaming=*/true);
  if (!status.ok()) return status.error();
  return *status;
}

}  // namespace platform::http
