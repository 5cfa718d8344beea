#include "pkg/kustomize/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace pkg::kustomize {
namespace {

using platform::core::Context;

// What a shell needs to run at all.
Confinement ShellOnly() {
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
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec on purpose
  const std::string fd = std::to_string(fds[1]);
  auto r = RunConfined(Context::Background(), {"/bin/sh", "-c", "echo leak >&" + fd}, {}, "/",
                       ShellOnly());
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->exit_code, 0);
}

TEST(RunConfined, ReadsOutsideTheRulesAreDenied) {
  Confinement c = ShellOnly();
  c.read = {"/etc/hostname"};
  auto ok = RunConfined(Context::Background(), {"/bin/sh", "-c", "cat /etc/hostname"}, {}, "/", c);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->exit_code, 0) << ok->err;
  auto denied =
      RunConfined(Context::Background(), {"/bin/sh", "-c", "cat /etc/passwd"}, {}, "/", c);
  ASSERT_TRUE(denied.ok());
  EXPECT_NE(denied->exit_code, 0);
  EXPECT_EQ(denied->out.find("root:"), std::string::npos);
}

TEST(RunConfined, DeadlineKillsTheProcessGroup) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // A child that keeps a grandchild holding the output pipe open.
  auto r = RunConfined(ctx.ctx, {"/bin/sh", "-c", "sleep 30 & sleep 30"}, {}, "/", ShellOnly());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(platform::core::ErrorKind::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pkg::kustomize
