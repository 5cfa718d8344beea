// An HTTP proxy for tests (tinyproxy, with basic authentication) on a free
// loopback port; its log tells how many CONNECT tunnels it opened.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::git::testing {

class Proxy {
 public:
  Proxy(const std::string& dir, const std::string& user, const std::string& password);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:<port>", without credentials.
  std::string URL() const;
  int CountConnects() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace platform::git::testing
