// Real registries for tests: Debian's docker-registry started on a free
// loopback port, a one-image OCI layout, and skopeo to push and inspect.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/process/process.h"

namespace platform::oci::testing {

int FreePort();
void WriteFile(const std::filesystem::path& path, const std::string& data);
// Runs a program that must succeed (a test failure otherwise).
process::Outcome MustRun(const std::vector<std::string>& argv);
// Waits until a loopback port accepts connections (up to 10 s).
bool WaitForPort(int port);
// True when every program is on PATH.
bool HaveTools(const std::vector<std::string>& tools);

// A docker-registry process with its configuration, stopped with the object.
// `extra_http` goes under "http:" (TLS settings), `auth` at the top level.
class DockerRegistry {
 public:
  DockerRegistry(const std::filesystem::path& dir, const std::string& extra_http,
                 const std::string& auth);
  ~DockerRegistry();
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  core::CancelFunc cancel_;
  std::jthread thread_;
};

// A one-image OCI layout that skopeo can push, as OCI or Docker schema 2.
std::filesystem::path MakeLayout(const std::filesystem::path& dir);
void Push(const std::filesystem::path& layout, const std::string& dest, bool docker_format,
          const std::string& creds = "");
// "sha256:" and the hash of the manifest skopeo reads for the reference.
std::string SkopeoDigest(const std::string& ref, const std::string& creds = "");

}  // namespace platform::oci::testing
