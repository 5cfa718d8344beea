// Post-build substitution against the development cluster: ConfigMaps and
// Secrets are read through the Kubernetes client.
#include "pkg/kustomize/kube_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kube/config.h"
#include "platform/kube/rest_client.h"

namespace pkg::kustomize {
namespace {

namespace fs = std::filesystem;
using platform::core::Context;

// One devcluster process serves the whole suite, so its state is static: pid_ is the child to stop
// and dir_ the directory holding its kubeconfig.
class KubeReaderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* bin_dir = std::getenv("QV_BINARY_DIR");
    const std::string bin = std::string(bin_dir ? bin_dir : ".") + "/devcluster/devcluster";
    // Returning here leaves pid_ at -1 and dir_ null, which SetUp turns into a skip and
    // TearDownTestSuite tolerates.
    if (::access(bin.c_str(), X_OK) != 0) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("kreader-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string kubeconfig = (*dir_ / "kubeconfig").string();
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(bin.c_str(), bin.c_str(), "--port", "0", "--kubeconfig-out", kubeconfig.c_str(),
            "--no-controllers", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers or
      // flushing the buffers it copied from the test process.
      _exit(127);
    }
    // Waits up to 200 times 50 ms, about 10 seconds, for the kubeconfig. If it does not appear,
    // the tests are skipped.
    for (int i = 0; i < 200 && !fs::exists(kubeconfig); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      // The child is stopped and waited for before its directory is removed, so it cannot write
      // there any more.
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // pid_ is tested first because dir_ may be null when no process was started.
    if (pid_ <= 0 || !fs::exists(*dir_ / "kubeconfig")) GTEST_SKIP() << "devcluster not built";
  }

  std::shared_ptr<platform::kube::DynamicClient> Client() {
    std::ifstream in(*dir_ / "kubeconfig");
    std::stringstream ss;
    ss << in.rdbuf();
    auto cfg = platform::kube::RestConfigFromKubeconfigText(ss.str());
    EXPECT_TRUE(cfg.ok());
    auto rest = platform::kube::RestClient::New(*cfg);
    EXPECT_TRUE(rest.ok());
    return std::make_shared<platform::kube::DynamicClient>(*rest);
  }

  static inline pid_t pid_ = -1;
  static inline fs::path* dir_ = nullptr;
};

TEST_F(KubeReaderTest, LoadsConfigMapsAndSecretsInOrder) {
  auto client = Client();
  // ASSERT inside the lambda returns from the lambda only; the test itself goes on after a failed
  // create.
  auto create = [&](const std::string& ns, const std::string& resource, const char* json) {
    auto r = client->Create(Context::Background(), {"", "v1", resource}, ns, Json::parse(json));
    ASSERT_TRUE(r.ok()) << r.error().text();
  };
  // The namespace comes first, since the API server refuses objects in a namespace that does not
  // exist.
  create("", "namespaces", R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"apps"}})");
  create("apps", "configmaps",
         R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings"},
      "data":{"env":"dev","region":"eu"},"binaryData":{"bin":"eA=="}})");
  // token is "a\nb"; env is "prod".
  create("apps", "secrets", R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"vars"},
      "data":{"env":"cHJvZA==","token":"YQpi"}})");
  KubeObjectReader reader(client);
  auto* const reader_ptr = &reader;
  Json ks = Json::parse(R"({"metadata":{"name":"k","namespace":"apps"},"spec":{"postBuild":{
      "substituteFrom":[{"kind":"ConfigMap","name":"settings"},{"kind":"Secret","name":"vars"},
                        {"kind":"Secret","name":"absent","optional":true}]}}})");
  auto vars = LoadVariables(Context::Background(), *reader_ptr, ks);
  ASSERT_TRUE(vars.ok()) << vars.error().text();
  // Later sources win, so env is "prod" from the Secret, not "dev". The line break in token is
  // removed, binaryData gives no variable, and the optional absent Secret is passed over.
  EXPECT_EQ(*vars, (Variables{{"env", "prod"}, {"region", "eu"}, {"token", "ab"}}));

  // The same absent Secret without optional makes the load fail, with the API server's message in
  // the error.
  Json required = Json::parse(R"({"metadata":{"namespace":"apps"},"spec":{"postBuild":{
      "substituteFrom":[{"kind":"Secret","name":"absent"}]}}})");
  auto missing = LoadVariables(Context::Background(), *reader_ptr, required);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "substitute from 'Secret/absent' error: secrets \"absent\" not found");
}

}  // namespace
}  // namespace pkg::kustomize
