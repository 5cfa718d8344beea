/*
 * Gives tests a real registry to talk to by running docker-registry and skopeo and writing the
 * files they read. A DockerRegistry chooses a port, writes its configuration, runs the server on a
 * background thread and waits for the port to answer before its constructor returns. MakeLayout
 * then puts an image on disk, Push copies it to the registry, and SkopeoDigest computes the digest
 * of what the registry serves. Failures are recorded as gtest failures instead of being returned,
 * so a caller may continue with an empty result.
 */
#include "platform/oci/testing/registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/digest/digest.h"

namespace platform::oci::testing {

namespace fs = std::filesystem;
using core::Context;

// The zeroed sin_port asks the kernel to pick an unused port, and getsockname reads back which one
// it chose. The socket is closed before returning so that the server can bind the port itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A program that could not be started yields a default Outcome with empty output, while one that
// exits non-zero still returns what it wrote. The second failure message prints argv[1], so argv
// needs at least two entries.
process::Outcome MustRun(const std::vector<std::string>& argv) {
  process::Command cmd;
  cmd.argv = argv;
  auto out = process::Run(Context::Background(), cmd);
  EXPECT_TRUE(out.ok()) << argv[0] << ": " << out.error().text();
  if (!out.ok()) return {};
  EXPECT_TRUE(out->Succeeded()) << argv[1] << ": " << out->err;
  return *out;
}

// Each try uses a fresh socket; 200 tries with 50 ms pauses make up the 10 s limit.
bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool HaveTools(const std::vector<std::string>& tools) {
  const char* path = getenv("PATH");
  for (const auto& tool : tools) {
    if (!process::LookPath(tool, path ? path : "").ok()) return false;
  }
  return true;
}

// port_ is set in the initializer list because host(), used in the configuration below, reads it.
DockerRegistry::DockerRegistry(const fs::path& dir, const std::string& extra_http,
                               const std::string& auth)
    : port_(FreePort()) {
  fs::create_directories(dir / "storage");
  // extra_http and auth are pasted in as they are: extra_http must bring the indentation that puts
  // it under "http:" and end with a newline if auth follows.
  WriteFile(dir / "config.yml",
            "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n"
            "    rootdirectory: " +
                (dir / "storage").string() + "\nhttp:\n  addr: " + host() + "\n" + extra_http +
                auth);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  // The context and the configuration path are captured by value, since the thread outlives the
  // constructor's locals.
  thread_ = std::jthread([ctx, config = (dir / "config.yml").string()] {
    process::Command cmd;
    cmd.argv = {"docker-registry", "serve", config};
    (void)process::Run(ctx, cmd);
  });
  if (!WaitForPort(port_)) ADD_FAILURE() << "docker-registry did not start";
}

// Cancelling makes process::Run kill the server's process group and return. The std::jthread
// member then joins; without the cancel that join would wait for as long as the server runs.
DockerRegistry::~DockerRegistry() { cancel_(); }

// A one-image OCI layout that skopeo can push, as OCI or Docker schema 2.
fs::path MakeLayout(const fs::path& dir) {
  std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}})";
  // Blobs in an OCI layout are stored under the hash of their exact bytes, so the strings hashed
  // here must be written unchanged below.
  std::string config_hex = digest::Sha256(config);
  std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:)" +
      config_hex + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[]})";
  std::string manifest_hex = digest::Sha256(manifest);
  WriteFile(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  WriteFile(dir / "blobs/sha256" / config_hex, config);
  WriteFile(dir / "blobs/sha256" / manifest_hex, manifest);
  // The ref name "img" is the tag Push selects with ":img"; the two must stay equal.
  WriteFile(
      dir / "index.json",
      R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("digest":"sha256:)" +
          manifest_hex + R"(","size":)" + std::to_string(manifest.size()) +
          R"(,"annotations":{"org.opencontainers.image.ref.name":"img"}}]})");
  return dir;
}

void Push(const fs::path& layout, const std::string& dest, bool docker_format,
          const std::string& creds) {
  std::vector<std::string> argv = {"skopeo", "--insecure-policy", "copy",
                                   "--dest-tls-verify=false"};
  // v2s2 makes skopeo convert the manifest to Docker schema 2, so the pushed digest differs from
  // the one in the layout.
  if (docker_format) argv.insert(argv.end(), {"--format", "v2s2"});
  if (!creds.empty()) argv.insert(argv.end(), {"--dest-creds", creds});
  argv.insert(argv.end(), {"oci:" + layout.string() + ":img", "docker://" + dest});
  MustRun(argv);
}

std::string SkopeoDigest(const std::string& ref, const std::string& creds) {
  std::vector<std::string> argv = {"skopeo", "inspect", "--raw", "--tls-verify=false"};
  if (!creds.empty()) argv.insert(argv.end(), {"--creds", creds});
  argv.push_back("docker://" + ref);
  // A manifest's digest is the hash of its raw bytes, which is why --raw is needed: reformatted
  // output would hash differently.
  return "sha256:" + digest::Sha256(MustRun(argv).out);
}

}  // namespace platform::oci::testing
