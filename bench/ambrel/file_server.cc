// The artifact file server alone: serves --root on --address until SIGINT or
// SIGTERM, for load tests against other static servers.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "ambrel/internal/storage/server.h"
#include "platform/flags/flag_set.h"

int main(int argc, char** argv) {
  platform::flags::FlagSet fs("file_server");
  ambrel::storage::Options o;
  fs.String("root", &o.StoragePath, ".", "the directory to serve");
  fs.String("address", &o.StorageAddress, "127.0.0.1:0", "the address to listen on");
  int threads = 0;
  fs.Int("threads", &threads, 0, "I/O threads (0: one per usable core)");
  auto outcome = fs.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals are blocked before a thread is started, because new threads inherit the mask.
  // Otherwise SIGINT or SIGTERM could end the process by its default action instead of reaching
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = platform::core::Context::WithCancel(platform::core::Context::Background());
  // The jthread joins when main returns, and sigwait does not notice a stop request, so main can
  // finish only after a signal has arrived.
  std::jthread waiter([&, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  });
  platform::core::Error e = ambrel::storage::Start(
      ctx, &o,
      [](const std::string& addr) {
        // With port 0 the system picks the port, so a caller learns it from this line; the flush
        // delivers it at once even through a pipe.
        std::printf("%s\n", addr.c_str());
        std::fflush(stdout);
      },
      threads);
  if (e) {
    ::kill(::getpid(), SIGTERM);  // ends the waiter
    std::fprintf(stderr, "file_server: %s\n", e.text().c_str());
    return 1;
  }
  return 0;
}
