// Costs of the object semantics behind every write to the development
// cluster: server-side apply (create, no-op re-apply, change), Update
// tracking, strategic merge patch and the typed round trip. The /N variants
// grow the object to show costs stay linear in its size.
// GCC 12 reports short-string assignments to option structs as maybe
// uninitialized at -O3 (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/kube/merge/apply.h"
#include "platform/kube/merge/defaults.h"
#include "platform/kube/merge/roundtrip.h"
#include "platform/kube/merge/strategic.h"

namespace platform::kube::merge {
namespace {

// Measures the merge operations on generated objects whose size is the benchmark argument. Each
// benchmark builds its inputs, including any live object, before the loop and does not replace
// them inside it, so each iteration repeats the same work. Deployment and ConfigMap supply the
// inputs, and the two type lookups supply the schema that the operations are called with.
// SetComplexityN passes the size on, which lets Complexity fit a growth curve over the registered
// sizes.
const schema::Type* DeploymentType() {
  return schema::FindBuiltinKind({"apps", "v1", "Deployment"})->type;
}
const schema::Type* ConfigMapType() {
  return schema::FindBuiltinKind({"", "v1", "ConfigMap"})->type;
}

// A Deployment with n containers, each with a port and two env vars.
Json Deployment(int n, const std::string& image) {
  Json containers = Json::array();
  for (int i = 0; i < n; ++i) {
    // BM_StrategicMergePatch builds the same names c0, c1 and so on to refer to these containers.
    // Ports count up from 8000, so 64 containers end at 8063.
    containers.push_back(
        {{"name", fmt::format("c{}", i)},
         {"image", image},
         {"ports", {{{"containerPort", 8000 + i}}}},
         {"env", {{{"name", "A"}, {"value", "1"}}, {{"name", "B"}, {"value", "2"}}}}});
  }
  return {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", "web"}, {"namespace", "default"}, {"labels", {{"app", "web"}}}}},
      {"spec",
       {{"replicas", 2},
        {"selector", {{"matchLabels", {{"app", "web"}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", "web"}}}}}, {"spec", {{"containers", containers}}}}}}}};
}

// Only key-0 depends on version: versions 1 and 2 give value-0-1 and value-0-2, while key-5 is
// value-5-0 in both. Applying one over the other therefore changes a single value whatever n is.
Json ConfigMap(int n, int version) {
  Json data = Json::object();
  for (int i = 0; i < n; ++i)
    data[fmt::format("key-{}", i)] = fmt::format("value-{}-{}", i, i == 0 ? version : 0);
  return {
      {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cfg"}}}, {"data", data}};
}

// Options shared by the Deployment benchmarks. The fixed time keeps repeated applies from
// differing by their timestamp. The defaulter is tied to the Deployment kind, and the ConfigMap
// benchmarks fill in options of their own.
ApplyOptions Opts() {
  ApplyOptions o;
  o.manager = "deployer";
  o.api_version = "apps/v1";
  o.now = "2025-01-15T09:30:00Z";
  o.status_subresource = true;
  o.defaulter = [](Json& obj) { ApplyDefaults({"apps", "v1", "Deployment"}, obj); };
  return o;
}

void BM_ApplyCreate(benchmark::State& state) {
  Json cfg = Deployment(static_cast<int>(state.range(0)), "nginx:1");
  ApplyOptions o = Opts();
  for (auto _ : state) {
    // The null live object makes this a create.
    auto r = ServerSideApply(DeploymentType(), nullptr, cfg, o);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyCreate)->Arg(1)->Arg(8)->Arg(64)->Complexity();

void BM_ApplyNoOp(benchmark::State& state) {
  Json cfg = Deployment(static_cast<int>(state.range(0)), "nginx:1");
  ApplyOptions o = Opts();
  // live comes from the same configuration and options, so applying them again should have nothing
  // to change.
  Json live = ServerSideApply(DeploymentType(), nullptr, cfg, o)->object;
  for (auto _ : state) {
    auto r = ServerSideApply(DeploymentType(), &live, cfg, o);
    // A run that did change something would time the wrong path, so it is reported as an error.
    if (!r.ok() || r->changed) state.SkipWithError("re-apply changed the object");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyNoOp)->Arg(1)->Arg(8)->Arg(64)->Complexity();

void BM_ApplyChange(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  ApplyOptions o = Opts();
  Json live = ServerSideApply(DeploymentType(), nullptr, Deployment(n, "nginx:1"), o)->object;
  // Every container gets a new image, so the changed part grows with n, unlike in
  // BM_ApplyConfigMapKeys.
  Json next = Deployment(n, "nginx:2");
  for (auto _ : state) {
    auto r = ServerSideApply(DeploymentType(), &live, next, o);
    if (!r.ok() || !r->changed) state.SkipWithError("apply did not change the object");
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ApplyChange)->Arg(1)->Arg(8)->Arg(64)->Complexity();

void BM_ApplyConfigMapKeys(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  ApplyOptions o;
  o.manager = "deployer";
  o.api_version = "v1";
  o.now = "T1";
  Json live = ServerSideApply(ConfigMapType(), nullptr, ConfigMap(n, 1), o)->object;
  Json next = ConfigMap(n, 2);
  for (auto _ : state) {
    auto r = ServerSideApply(ConfigMapType(), &live, next, o);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(n);
}
// Gives the sizes 16, 64, 256, 1024 and 4096.
BENCHMARK(BM_ApplyConfigMapKeys)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

void BM_TrackUpdate(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  UpdateOptions o;
  o.manager = "kubectl-edit";
  o.api_version = "v1";
  o.now = "T2";
  // The two managers differ, so the timed update comes from another manager than the one that
  // created the object.
  UpdateOptions create = o;
  create.manager = "kubectl-create";
  Json live = TrackUpdate(ConfigMapType(), nullptr, ConfigMap(n, 1), create);
  // The copy starts from the tracked result and not from a fresh ConfigMap, so key-0 is the only
  // difference.
  Json next = live;
  next["data"]["key-0"] = "changed";
  for (auto _ : state) {
    Json out = TrackUpdate(ConfigMapType(), &live, next, o);
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_TrackUpdate)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

void BM_StrategicMergePatch(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Json live = Deployment(n, "nginx:1");
  Json order = Json::array();
  // The order list names all n containers although the patch changes only c0: with n = 64 it holds
  // 64 names beside one container entry.
  for (int i = 0; i < n; ++i) order.push_back({{"name", fmt::format("c{}", i)}});
  Json containers = Json::array({Json{{"name", "c0"}, {"image", "nginx:2"}}});
  Json pod_spec = {{"$setElementOrder/containers", order}, {"containers", containers}};
  Json patch = {{"spec", {{"template", {{"spec", pod_spec}}}}}};
  for (auto _ : state) {
    auto r = StrategicMergePatch(DeploymentType(), live, patch);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_StrategicMergePatch)->Arg(1)->Arg(8)->Arg(64)->Complexity();

void BM_RoundTrip(benchmark::State& state) {
  Json obj = Deployment(static_cast<int>(state.range(0)), "nginx:1");
  for (auto _ : state) {
    auto r = RoundTrip(DeploymentType(), obj);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(8)->Arg(64)->Complexity();

}  // namespace
}  // namespace platform::kube::merge

BENCHMARK_MAIN();
