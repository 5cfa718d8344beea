// An OpenSSH server for tests on a free loopback port, with host keys of its
// own and one authorised client key, serving git over SSH (as root) from
// bare repositories under a private directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::git::testing {

struct SSHServerOptions {
  // Host key types generated and served ("ed25519", "ecdsa", "rsa").
  std::vector<std::string> host_key_types = {"ed25519", "ecdsa"};
  // The server's key exchange list; empty keeps sshd's defaults.
  std::string kex_algorithms;
  // Host certificates signed by this CA key file (empty: none).
  std::string host_ca_key;
};

class SSHServer {
 public:
  // authorized_key: the client's public key line.
  SSHServer(const std::string& authorized_key, SSHServerOptions options = {});
  ~SSHServer();
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  // A new bare repository; returns its directory.
  std::string CreateRepository(const std::string& name) const;
  // "ssh://root@127.0.0.1:<port><root>/repos/<name>.git".
  std::string URL(const std::string& name) const;
  // "<type> <base64>" of the host key of that type ("ed25519", ...).
  std::string HostKey(const std::string& type) const;
  int port() const { return port_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  int port_ = 0;
  pid_t sshd_ = -1;
};

}  // namespace platform::git::testing
