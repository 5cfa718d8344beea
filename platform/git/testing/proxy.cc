/*
 * Writes a tinyproxy configuration into the caller's directory, starts the daemon on a free
 * loopback port and waits up to about 5 seconds for it to accept connections.
 */
#include "platform/git/testing/proxy.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/git/testing/git_server.h"

namespace platform::git::testing {

Proxy::Proxy(const std::string& dir, const std::string& user, const std::string& password)
    : dir_(dir), port_(FreePort()) {
  std::ofstream(dir_ + "/tinyproxy.conf")
      << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << dir_
      << "/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " << user
      << " " << password << "\n";
  pid_ = Spawn({"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
  for (int i = 0; i < 500 && !Listening(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only the process is stopped; the configuration and log stay in the caller's directory.
Proxy::~Proxy() { Stop(pid_); }

std::string Proxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Counts over the whole log, and gives 0 if it cannot be opened.
int Proxy::CountConnects() const {
  std::ifstream log(dir_ + "/tinyproxy.log");
  std::string line;
  int n = 0;
  while (std::getline(log, line)) {
    if (line.find(": CONNECT ") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace platform::git::testing
