// A smart-HTTP git server for tests: nginx in front of git http-backend
// through fcgiwrap, on a free loopback port, with bare repositories under a
// private directory. Paths under /anon/ need no credentials, /basic/ needs
// the user and password given, /bearer/ the bearer token given. Pushes are
// accepted everywhere, push options are advertised, and a pre-receive hook
// appends the options it receives to "<repo>.git/push-options". Every
// request is written to an access log. The same areas are served over
// HTTPS (a test CA in "ca.crt"), with one more, /cert/, that needs a client
// certificate issued by that CA ("client.crt", "client.key").
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::git::testing {

class GitServer {
 public:
  GitServer(std::string user, std::string password, std::string token);
  ~GitServer();
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  // A new bare repository; returns its directory.
  std::string CreateRepository(const std::string& name) const;
  // "http://127.0.0.1:<port>/<area>/<name>.git".
  std::string URL(const std::string& area, const std::string& name) const;
  // "https://127.0.0.1:<port>/<area>/<name>.git".
  std::string HTTPSURL(const std::string& area, const std::string& name) const;
  // A file of the server's directory ("ca.crt", "client.crt", ...).
  std::string ReadFile(const std::string& name) const;
  // Requests in the access log whose line contains `text`.
  int CountRequests(const std::string& text) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t nginx_ = -1;
  pid_t fcgiwrap_ = -1;
};

// Process helpers for test servers: a free loopback port, a program started
// in a process group of its own (output discarded), that group stopped, and
// whether something accepts connections on a loopback port.
int FreePort();
pid_t Spawn(const std::vector<std::string>& argv);
void Stop(pid_t pid);
bool Listening(int port);

// Runs a shell command line in dir (test set-up only); aborts the test
// binary on failure. Returns standard output.
std::string Sh(const std::string& dir, const std::string& command);

}  // namespace platform::git::testing
