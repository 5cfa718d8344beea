// What the demo needs beside the programs: a git server on loopback with an
// empty repository "fleet", and a one-image OCI layout for skopeo. Prints
// the repository's URL and the layout's path, one per line, then serves
// until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/git/testing/git_server.h"
#include "platform/oci/testing/registry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR\n", argv[0]);
    return 2;
  }
  // The server's children start before the signals are blocked here, so
  // that they keep answering SIGTERM when the server stops them.
  platform::git::testing::GitServer server("demo", "demo-pass", "demo-token");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  server.CreateRepository("fleet");
  auto layout = platform::oci::testing::MakeLayout(std::string(argv[1]) + "/layout");
  std::printf("%s\n%s\n", server.URL("anon", "fleet").c_str(), layout.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
