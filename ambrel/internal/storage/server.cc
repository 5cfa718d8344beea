#include "ambrel/internal/storage/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "pkg/fsroot/root.h"

namespace ambrel::storage {

namespace hs = platform::http::server;

namespace {

// The path below the root a request names, or "" when it is not acceptable.
std::string RelativePath(const std::string& raw_path) {
  const std::string path = hs::PercentDecode(raw_path);
  if (path.empty() || path[0] != '/') return "";
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return "";
  // Refuse ".." as any element, before and after decoding.
  for (const std::string& p : {raw_path, path}) {
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (p.compare(i, j - i, "..") == 0) return "";
      i = j + 1;
    }
  }
  std::string rel = pkg::fsroot::CleanPath(path.substr(1));
  if (rel == "." || rel.starts_with("..")) return "";
  return rel;
}

void NotFound(hs::ResponseWriter& w) {
  (void)w.Send({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"});
}

}  // namespace

Result<hs::Handler> FileServer(const std::string& root_dir) {
  auto opened = pkg::fsroot::Root::Open(root_dir);
  if (!opened.ok()) return Error::Format("invalid dir path: {}", root_dir);
  auto root = std::make_shared<pkg::fsroot::Root>(std::move(*opened));
  return hs::Handler([root](hs::Request& req, hs::ResponseWriter& w) {
    if (req.method != "GET" && req.method != "HEAD") {
      (void)w.Send({405, {{"Allow", "GET, HEAD"}}, "method not allowed\n"});
      return;
    }
    const std::string rel = RelativePath(req.path);
    if (rel.empty()) return NotFound(w);
    auto fd = root->OpenFile(rel, O_RDONLY);
    if (!fd.ok()) return NotFound(w);
    pkg::fsroot::FdCloser closer(*fd);
    struct stat st;
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(w);
    hs::Headers headers = {{"Content-Type", "application/octet-stream"}};
    if (req.method == "HEAD") {
      (void)w.Send({200, headers, ""});
      return;
    }
    // The descriptor was opened before reading, so a concurrent rename
    // shows either the old or the new complete file. A file that fits the
    // buffer goes out in one response; larger ones stream through it.
    constexpr size_t kBuffer = 128 * 1024;
    if (static_cast<size_t>(st.st_size) <= kBuffer) {
      hs::Response whole{200, headers, std::string(static_cast<size_t>(st.st_size), '\0')};
      size_t got = 0;
      while (got < whole.body.size()) {
        ssize_t n = ::read(*fd, whole.body.data() + got, whole.body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // A file that shrank while being read is sent as far as it was read.
      whole.body.resize(got);
      (void)w.Send(whole);
      return;
    }
    if (w.StartStream(200, headers)) return;
    std::unique_ptr<char[]> buf(new char[kBuffer]);
    for (;;) {
      ssize_t n = ::read(*fd, buf.get(), kBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (w.WriteChunk(std::string_view(buf.get(), static_cast<size_t>(n)))) return;
    }
  });
}

Error Start(const Context& ctx, const Options* options,
            const std::function<void(const std::string&)>& on_listening) {
  if (options == nullptr) return Error::New("options cannot be nil");
  auto handler = FileServer(options->StoragePath);
  if (!handler.ok()) return handler.error();
  hs::Options so;
  so.address = options->StorageAddress;
  if (so.address.starts_with(":")) so.address = "0.0.0.0" + so.address;
  auto srv = hs::Server::Start(so, std::move(*handler));
  if (!srv.ok()) return srv.error();
  if (on_listening) on_listening((*srv)->address());
  ctx.Wait();
  // The shutdown gets its own clock: the context has already ended.
  auto stopped = std::async(std::launch::async, [&] { (*srv)->Stop(); });
  if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return Error::New("artifact server shutdown: context deadline exceeded");
  }
  return Error();
}

}  // namespace ambrel::storage
