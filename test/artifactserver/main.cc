// A static file server for source artifacts: serves the files below --root
// over plain HTTP on loopback, as the source service does for its archives.
// It prints "127.0.0.1:<port>" on standard output once it listens and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/flags/flag_set.h"
#include "platform/http/server/server.h"

namespace {

namespace fs = std::filesystem;
namespace server = platform::http::server;

// The file a request path names, or none when the path could leave the root.
std::optional<fs::path> FileFor(const fs::path& root, const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  fs::path rel = fs::path(path.substr(1)).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  std::error_code ec;
  fs::path full = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  auto [end, _] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (end != root.end() || !fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

}  // namespace

int main(int argc, char** argv) {
  platform::flags::FlagSet flags("artifactserver");
  std::string root_dir, address;
  flags.String("root", &root_dir, ".", "directory whose files are served");
  flags.String("address", &address, "127.0.0.1:0", "address to listen on");
  auto outcome = flags.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code ec;
  const fs::path root = fs::canonical(root_dir, ec);
  if (ec) {
    std::fprintf(stderr, "artifactserver: %s: %s\n", root_dir.c_str(), ec.message().c_str());
    return 1;
  }
  server::Options opts;
  opts.address = address;
  auto srv = server::Server::Start(opts, [&root](server::Request& req, server::ResponseWriter& w) {
    server::Response resp;
    auto file = req.method == "GET" ? FileFor(root, req.path) : std::nullopt;
    if (!file) {
      resp.status = 404;
      resp.body = "404 page not found\n";
    } else {
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      resp.body = body.str();
      resp.headers.push_back({"Content-Type", "application/octet-stream"});
    }
    (void)w.Send(resp);
  });
  if (!srv.ok()) {
    std::fprintf(stderr, "artifactserver: %s\n", srv.error().text().c_str());
    return 1;
  }
  std::printf("127.0.0.1:%d\n", (*srv)->port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*srv)->Stop();
  return 0;
}
