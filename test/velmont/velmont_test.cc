// Runs the velmont program as a process and checks what a user sees: its
// command line, exit statuses and start-up failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "test/testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::testing::Binary;
using test::testing::Process;

class VelmontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(fs::temp_directory_path() / ("velmont-e2e-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::unique_ptr<Process> Velmont(const std::string& name, std::vector<std::string> flags,
                                          std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {Binary("velmont/velmont")};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return std::make_unique<Process>(argv, env, *dir_, name);
  }
  static std::string* dir_;
};
std::string* VelmontTest::dir_ = nullptr;

TEST_F(VelmontTest, CommandLineAndStartUpFailures) {
  auto help = Velmont("help", {"--help"});
  ASSERT_EQ(help->Wait(10s), 0);
  std::string usage = help->Out() + help->Err();
  for (const char* flag : {"--metrics-addr string",
                           "--events-addr string",
                           "--health-addr string",
                           "--concurrent int",
                           "--concurrent-ssa int",
                           "--requeue-dependency duration",
                           "--no-remote-bases",
                           "--http-retry int",
                           "--default-service-account string",
                           "--default-decryption-service-account string",
                           "--default-kubeconfig-service-account string",
                           "--sops-age-secret string",
                           "--override-manager stringArray",
                           "--kube-api-qps",
                           "--kube-api-burst",
                           "--log-encoding",
                           "--log-level",
                           "--enable-leader-election",
                           "--leader-election-release-on-cancel",
                           "--leader-election-lease-duration",
                           "--leader-election-renew-deadline",
                           "--leader-election-retry-period",
                           "--no-cross-namespace-refs",
                           "--insecure-kubeconfig-exec",
                           "--insecure-kubeconfig-tls",
                           "--min-retry-delay",
                           "--max-retry-delay",
                           "--feature-gates",
                           "--watch-all-namespaces",
                           "--watch-label-selector",
                           "--watch-configs-label-selector",
                           "--interval-jitter-percentage uint8",
                           "--token-cache-max-size int",
                           "--token-cache-max-duration"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(usage.find("The number of concurrent kustomize reconciles. (default 4)"),
            std::string::npos);
  EXPECT_NE(usage.find("Percentage of jitter to apply to interval durations. A value of 10 will "
                       "apply a jitter of +/-10% to the interval duration. It cannot be "
                       "negative, and must be less than 100. (default 5)"),
            std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int status;
    std::string stderr_has;
  };
  for (
      const auto& c : std::vector<Case>{
          {"unknown-flag", {"--no-such-flag"}, 2, "unknown flag: --no-such-flag"},
          {"bad-int", {"--concurrent=many"}, 2, "invalid argument \"many\" for \"--concurrent\""},
          {"bad-duration", {"--requeue-dependency=soon"}, 2, "Usage of velmont:"},
          {"unknown-gate",
           {"--feature-gates=NoSuchGate=true"},
           1,
           R"("msg":"unable to load feature gates","error":"feature-gate 'NoSuchGate' not supported")"},
          {"identity-off",
           {"--default-kubeconfig-service-account=remote"},
           1,
           R"("msg":"invalid configuration")"},
          {"jitter",
           {"--interval-jitter-percentage=100"},
           1,
           R"("msg":"unable to set global jitter")"},
      }) {
    auto p = Velmont(c.name, c.flags);
    EXPECT_EQ(p->Wait(10s), c.status) << c.name;
    EXPECT_NE(p->Err().find(c.stderr_has), std::string::npos) << c.name << ": " << p->Err();
  }
  // With the identity gate on, default service accounts are accepted: start-up
  // goes on to the cluster configuration, which is missing here.
  auto on = Velmont("identity-on",
                    {"--feature-gates=ObjectLevelWorkloadIdentity=true",
                     "--default-decryption-service-account=sops"},
                    {"KUBECONFIG=" + *dir_ + "/missing", "HOME=" + *dir_});
  EXPECT_EQ(on->Wait(10s), 1);
  EXPECT_EQ(on->Err().find("invalid configuration"), std::string::npos) << on->Err();
}

}  // namespace
