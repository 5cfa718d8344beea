/*
 * Runs a private sshd on a loopback port for as long as the object lives. The constructor
 * generates the host keys, optional certificates and configuration, and closes the configuration
 * file before the daemon reads it. Repositories are created directly on disk through Sh; clients
 * reach them by absolute path, so URL includes the root directory.
 */
#include "platform/git/testing/ssh_server.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/git/testing/git_server.h"

namespace platform::git::testing {

SSHServer::SSHServer(const std::string& authorized_key, SSHServerOptions options) {
  char tmpl[] = "/tmp/qv-sshserver-XXXXXX";
  root_ = mkdtemp(tmpl);
  std::filesystem::create_directories(root_ + "/repos");
  // sshd refuses to start without its privilege separation directory.
  std::filesystem::create_directories("/run/sshd");
  port_ = FreePort();
  std::ofstream conf(root_ + "/sshd_config");
  conf << "ListenAddress 127.0.0.1\nPort " << port_ << "\n";
  for (const std::string& type : options.host_key_types) {
    std::string key = root_ + "/host_" + type;
    Sh(root_, "ssh-keygen -q -t " + type + " -N '' -C host -f '" + key + "'");
    conf << "HostKey " << key << "\n";
    if (!options.host_ca_key.empty()) {
      Sh(root_, "ssh-keygen -q -s '" + options.host_ca_key + "' -I host -h -n 127.0.0.1 '" + key +
                    ".pub'");
      conf << "HostCertificate " << key << "-cert.pub\n";
    }
  }
  std::ofstream(root_ + "/authorized_keys") << authorized_key << "\n";
  // StrictModes would reject a key file below a directory that others can write to, as /tmp
  // usually is.
  conf << "AuthorizedKeysFile " << root_ << "/authorized_keys\n"
       << "StrictModes no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
       << "KbdInteractiveAuthentication no\nUsePAM no\nPidFile " << root_ << "/sshd.pid\n"
       << "LogLevel VERBOSE\n";
  if (!options.kex_algorithms.empty()) conf << "KexAlgorithms " << options.kex_algorithms << "\n";
  conf.close();
  // sshd insists on being started by absolute path because it re-executes itself; -D keeps it in
  // the foreground under the spawned pid.
  sshd_ = Spawn({"/usr/sbin/sshd", "-D", "-E", root_ + "/sshd.log", "-f", root_ + "/sshd_config"});
  for (int i = 0; i < 500 && !Listening(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SSHServer::~SSHServer() {
  Stop(sshd_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string SSHServer::CreateRepository(const std::string& name) const {
  std::string dir = root_ + "/repos/" + name + ".git";
  Sh(root_, "git init -q --bare --initial-branch=main '" + dir + "'");
  return dir;
}

std::string SSHServer::URL(const std::string& name) const {
  return "ssh://root@127.0.0.1:" + std::to_string(port_) + root_ + "/repos/" + name + ".git";
}

// Drops the trailing comment of the key file. A type that was not generated gives a single space.
std::string SSHServer::HostKey(const std::string& type) const {
  std::ifstream in(root_ + "/host_" + type + ".pub");
  std::string algo, key;
  in >> algo >> key;
  return algo + " " + key;
}

}  // namespace platform::git::testing
