/*
 * Runs real shells through RunConfined and checks what they can see and reach: environment,
 * descriptors, files, the network and the time limit. The tests use whichever sandbox the host
 * offers, so they check behaviour and not the mechanism. ShellOnly is the base confinement, which
 * single tests widen by a file or by network access. A host where neither sandbox works fails
 * these tests, since RunConfined then returns an error.
 */
#include "pkg/kustomize/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace pkg::kustomize {
namespace {

using platform::core::Context;

// What a shell needs to run at all.
Confinement ShellOnly() {
  // The links such as /lib are listed beside /usr because some systems have real directories
  // there.
  Confinement c;
  c.read_exec = {"/usr", "/lib", "/lib64", "/bin"};
  return c;
}

TEST(RunConfined, MinimalEnvironmentAndOutputs) {
  auto r = RunConfined(Context::Background(), {"/bin/sh", "-c", "env; echo err >&2"}, {"ONLY=1"},
                       "/", ShellOnly());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(r->out.find("ONLY=1"), std::string::npos);
  EXPECT_EQ(r->out.find("HOME="), std::string::npos) << r->out;
  EXPECT_EQ(r->err, "err\n");
}

TEST(RunConfined, InheritedDescriptorsAreClosed) {
  int fds[2];
  // The write end stays open in the parent during the run, so the echo would succeed if the child
  // had inherited it.
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec on purpose
  const std::string fd = std::to_string(fds[1]);
  auto r = RunConfined(Context::Background(), {"/bin/sh", "-c", "echo leak >&" + fd}, {}, "/",
                       ShellOnly());
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The shell itself ran, so r is ok; the redirection to a closed descriptor is what makes the
  // exit code non-zero.
  EXPECT_NE(r->exit_code, 0);
}

TEST(RunConfined, ReadsOutsideTheRulesAreDenied) {
  Confinement c = ShellOnly();
  c.read = {"/etc/hostname"};
  // This run shows that the shell and cat work under these rules, so the failure of the second one
  // comes from the path alone.
  auto ok = RunConfined(Context::Background(), {"/bin/sh", "-c", "cat /etc/hostname"}, {}, "/", c);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->exit_code, 0) << ok->err;
  auto denied =
      RunConfined(Context::Background(), {"/bin/sh", "-c", "cat /etc/passwd"}, {}, "/", c);
  ASSERT_TRUE(denied.ok());
  EXPECT_NE(denied->exit_code, 0);
  EXPECT_EQ(denied->out.find("root:"), std::string::npos);
}

// A listener on loopback that the child tries to reach.
class Listener {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. If any step fails
  // port_ stays 0, which the test checks for.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Nothing calls accept: the kernel completes connections from the backlog, which is enough for
    // the child's connect to succeed.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Without network the child cannot connect, also where Landlock is too old
// to deny connections (it then falls back to a sandbox that can).
TEST(RunConfined, NetworkOnlyWhenAllowed) {
  Listener l;
  ASSERT_NE(l.port(), 0);
  const std::vector<std::string> argv = {
      "/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(l.port()) + " && echo up"};
  struct Case {
    const char* landlock_abi;  // nullptr: the kernel's own
    bool network;
    bool connects;
  };
  // The cap of 3 takes away Landlock's network rules. Without network the run must then move to
  // bwrap, whose own network namespace has a different loopback; with network it can stay on
  // Landlock.
  for (const Case& c : {Case{nullptr, true, true}, Case{nullptr, false, false},
                        Case{"3", false, false}, Case{"3", true, true}}) {
    if (c.landlock_abi) setenv("QV_LANDLOCK_ABI", c.landlock_abi, 1);
    Confinement conf = ShellOnly();
    conf.network = c.network;
    auto r = RunConfined(Context::Background(), argv, {}, "/", conf);
    // Cleared before the assertions, because a failed ASSERT returns at once and would leave the
    // cap set for later tests.
    unsetenv("QV_LANDLOCK_ABI");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->out == "up\n", c.connects)
        << "abi " << (c.landlock_abi ? c.landlock_abi : "kernel") << ", network " << c.network
        << ": " << r->out << r->err;
  }
}

TEST(RunConfined, DeadlineKillsTheProcessGroup) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // A child that keeps a grandchild holding the output pipe open.
  auto r = RunConfined(ctx.ctx, {"/bin/sh", "-c", "sleep 30 & sleep 30"}, {}, "/", ShellOnly());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(platform::core::ErrorKind::kDeadlineExceeded));
  // Both sleeps last 30 seconds, so ending within 5 shows that the background one was killed too
  // and the reader did not wait for it to close the pipe.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pkg::kustomize
