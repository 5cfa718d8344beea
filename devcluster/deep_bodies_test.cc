// Deeply nested bodies (what preserve-unknown-fields lets a client send, and
// what any patch may carry) through every write path: the server answers in
// time and memory that grow with the body, not with its square.
#include <sys/resource.h>

#include <chrono>

#include "devcluster/devcluster.h"
#include "devcluster/test_api.h"

namespace devcluster {
namespace {

using test_client::Api;

// {"a":{"a":...{"a":1}...}} nested `depth` objects deep.
std::string Nested(int depth, const std::string& leaf = "1") {
  std::string out;
  // One level costs five characters to open and one to close, so the size is known up front: depth
  // 5000 with leaf "1" gives 30,001 bytes. Depth 0 returns the bare leaf.
  out.reserve(depth * 6 + leaf.size());
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  out += leaf;
  out.append(depth, '}');
  return out;
}

std::string Deep(const std::string& name, int depth, const std::string& leaf_key = "a") {
  return "{\"apiVersion\":\"example.org/v1\",\"kind\":\"Deep\",\"metadata\":{\"name\":\"" + name +
         "\"},\"spec\":{\"" + leaf_key + "\":" + Nested(depth) + "}}";
}

// The high-water mark of the process, which does not fall when memory is freed. A difference of
// two readings therefore shows how far the work between them pushed the peak, not what is still in
// use.
long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(DeepBodiesTest, NestedCustomResourcesCostLinearTimeAndMemory) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The time limits and memory bounds are those of a normal build.
  GTEST_SKIP() << "time and memory bounds do not hold under a sanitizer";
#endif
  DevClusterOptions opts;
  opts.insecure_http = true;
  // Without the simulated workloads, the time and memory measured below belong to the requests.
  opts.controllers = false;
  auto dc = DevCluster::Start(opts);
  ASSERT_TRUE(dc.ok()) << dc.error().text();
  Api api(**dc);
  Json crd = test_client::OpenSpecCRD("example.org", "deeps", "Deep");
  ASSERT_EQ(api.Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd).status,
            201);
  const std::string base = "/apis/example.org/v1/namespaces/default/deeps";
  const int depth = 5000;  // 30 KB
  // Read after the cluster is up and the CRD exists, so the cost of starting does not count
  // against the bound.
  long rss_before = PeakRSSKiB();
  auto start = std::chrono::steady_clock::now();
  struct Step {
    std::string name, method, path, body, content_type;
    int status;
  };
  // The order matters: both merge patches and the update need d1 from the first step, and the
  // second apply needs d2 from the first one. The last step changes leaves under spec.c that the
  // manager "deep" applied, so it needs force=true to take them over instead of meeting a
  // conflict.
  std::vector<Step> steps = {
      {"create", "POST", base, Deep("d1", depth), "application/json", 201},
      {"merge patch", "PATCH", base + "/d1", "{\"spec\":{\"b\":" + Nested(depth) + "}}",
       "application/merge-patch+json", 200},
      {"merge patch of the deepest leaf", "PATCH", base + "/d1",
       "{\"spec\":{\"a\":" + Nested(depth, "2") + "}}", "application/merge-patch+json", 200},
      {"update", "PUT", base + "/d1", "", "application/json", 200},
      {"apply", "PATCH", base + "/d2?fieldManager=deep", Deep("d2", depth),
       "application/apply-patch+yaml", 201},
      {"apply again", "PATCH", base + "/d2?fieldManager=deep", Deep("d2", depth, "c"),
       "application/apply-patch+yaml", 200},
      {"config map for the strategic patch", "POST", "/api/v1/namespaces/default/configmaps",
       "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"cm\"}}",
       "application/json", 201},
      {"strategic patch", "PATCH", "/api/v1/namespaces/default/configmaps/cm",
       "{\"metadata\":{\"labels\":{\"x\":\"y\"}},\"extra\":" + Nested(depth) + "}",
       "application/strategic-merge-patch+json", 200},
      {"apply by another manager", "PATCH", base + "/d2?fieldManager=other&force=true",
       "{\"apiVersion\":\"example.org/v1\",\"kind\":\"Deep\",\"metadata\":{\"name\":\"d2\"},"
       "\"spec\":{\"c\":" +
           Nested(depth, "3") + "}}",
       "application/apply-patch+yaml", 200},
  };
  for (auto& s : steps) {
    std::string body = s.body;
    // The update sends back what the server holds at that moment, so it carries the current
    // resourceVersion and both deep trees, spec.a and spec.b.
    if (s.name == "update") {
      auto current = api.Do("GET", base + "/d1");
      ASSERT_EQ(current.status, 200);
      body = current.text;
    }
    auto r = api.Do(s.method, s.path, body, s.content_type);
    EXPECT_EQ(r.status, s.status) << s.name << ": " << r.text.substr(0, 300);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The bound is 200 MiB. Work that copies the remaining subtree at each level would handle about
  // 5000 × 15 KB = 75 MB of text per pass, so a few such copies held together would exceed it.
  EXPECT_LT(PeakRSSKiB() - rss_before, 200 * 1024) << "KiB of peak memory for 30 KB bodies";
}

}  // namespace
}  // namespace devcluster
