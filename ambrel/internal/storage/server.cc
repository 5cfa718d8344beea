#include "ambrel/internal/storage/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "pkg/fsroot/root.h"

namespace ambrel::storage {

namespace hs = platform::http::server;

namespace {

// Files up to this size are read whole and answered on the I/O thread (a
// read from the page cache); larger ones are sent from a worker thread.
constexpr size_t kWholeLimit = 128 * 1024;
constexpr auto kShutdownLimit = std::chrono::seconds(5);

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

hs::Response NotFound() {
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
}

const hs::Headers& FileHeaders() {
  static const hs::Headers headers = {{"Content-Type", "application/octet-stream"}};
  return headers;
}

// The regular file req names, opened read-only, or -1. The descriptor is
// opened before reading, so a concurrent rename shows either the old or the
// new complete file.
int OpenRegular(const pkg::fsroot::Root& root, const hs::Request& req, struct stat* st) {
  const std::string rel = RelativePath(req.path);
  if (rel.empty()) return -1;
  auto fd = root.OpenFile(rel, O_RDONLY);
  if (!fd.ok()) return -1;
  if (::fstat(*fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(*fd);
    return -1;
  }
  return *fd;
}

// The answer to req, unless it asks for the body of a file larger than
// kWholeLimit (std::nullopt: send it from a worker).
std::optional<hs::Response> AnswerWhole(const pkg::fsroot::Root& root, const hs::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    return hs::Response{405, {{"Allow", "GET, HEAD"}}, "method not allowed\n"};
  }
  struct stat st;
  int fd = OpenRegular(root, req, &st);
  if (fd < 0) return NotFound();
  pkg::fsroot::FdCloser closer(fd);
  if (req.method == "HEAD") return hs::Response{200, FileHeaders(), ""};
  if (static_cast<size_t>(st.st_size) > kWholeLimit) return std::nullopt;
  hs::Response whole{200, FileHeaders(), std::string(static_cast<size_t>(st.st_size), '\0')};
  size_t got = 0;
  while (got < whole.body.size()) {
    ssize_t n =
        ::pread(fd, whole.body.data() + got, whole.body.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that shrank while being read is sent as far as it was read.
  whole.body.resize(got);
  return whole;
}

// Sends the file req names from a worker thread, by sendfile(2): memory
// stays flat whatever its size.
void Send(const pkg::fsroot::Root& root, const hs::Request& req, hs::ResponseWriter& w) {
  struct stat st;
  int fd = OpenRegular(root, req, &st);
  if (fd < 0) {
    (void)w.Send(NotFound());
    return;
  }
  pkg::fsroot::FdCloser closer(fd);
  (void)w.SendFile(200, FileHeaders(), fd, static_cast<size_t>(st.st_size));
}

// The CPUs this process may run on (its affinity mask), at least one.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

Result<FileServerHandlers> FileServer(const std::string& root_dir) {
  auto opened = pkg::fsroot::Root::Open(root_dir);
  if (!opened.ok()) return Error::Format("invalid dir path: {}", root_dir);
  auto root = std::make_shared<const pkg::fsroot::Root>(std::move(*opened));
  FileServerHandlers handlers;
  handlers.quick = [root](const hs::Request& req) { return AnswerWhole(*root, req); };
  handlers.handler = [root](hs::Request& req, hs::ResponseWriter& w) {
    if (auto answer = AnswerWhole(*root, req)) {
      (void)w.Send(*answer);
      return;
    }
    Send(*root, req, w);
  };
  return handlers;
}

Error Start(const Context& ctx, const Options* options,
            const std::function<void(const std::string&)>& on_listening, int io_threads) {
  if (options == nullptr) return Error::New("options cannot be nil");
  auto handlers = FileServer(options->StoragePath);
  if (!handlers.ok()) return handlers.error();
  hs::Options so;
  so.address = options->StorageAddress;
  if (so.address.starts_with(":")) so.address = "0.0.0.0" + so.address;
  so.io_threads = io_threads > 0 ? io_threads : UsableCores();
  so.quick_handler = std::move(handlers->quick);
  auto srv = hs::Server::Start(so, std::move(handlers->handler));
  if (!srv.ok()) return srv.error();
  if (on_listening) on_listening((*srv)->address());
  ctx.Wait();
  // The shutdown gets its own clock: the context has already ended.
  if (!(*srv)->Shutdown(kShutdownLimit)) {
    return Error::New("artifact server shutdown: context deadline exceeded");
  }
  return Error();
}

}  // namespace ambrel::storage
