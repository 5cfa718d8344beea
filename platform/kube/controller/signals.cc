/*
 * Turns the first signal into a context cancellation through a pipe: the handler only writes a
 * byte, which is allowed in signal context, and a watcher thread does the cancelling.
 */
#include "platform/kube/controller/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace platform::kube::controller {
namespace {

std::atomic<int> signals_seen{0};
int wake_pipe[2] = {-1, -1};

void OnSignal(int) {
  // fetch_add returns the old value, 0 for the first signal and 1 for the second; SIGTERM and
  // SIGINT share the counter.
  if (signals_seen.fetch_add(1) >= 1) _exit(1);  // second signal: exit now
  char c = 1;
  [[maybe_unused]] ssize_t n = write(wake_pipe[1], &c, 1);
}

}  // namespace

core::Context SetupSignalHandler() {
  static auto root = core::Context::WithCancel(core::Context::Background());
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The watcher lives as long as the process; it only reads the pipe.
    static std::jthread watcher([](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd pfd{wake_pipe[0], POLLIN, 0};
        // The 200 ms timeout lets the loop notice a stop request when no signal arrives.
        if (poll(&pfd, 1, 200) > 0) {
          char c;
          if (read(wake_pipe[0], &c, 1) == 1) root.cancel();
        }
      }
    });
  });
  return root.ctx;
}

}  // namespace platform::kube::controller
