/*
 * Feeds one input text through two routes that both end in ApplyTwice: the objects ReadObjects
 * returns, and the parsed YAML documents just as they stand, so shapes the reader would drop still
 * reach the engine. Results and errors are discarded, since only a throw or a crash counts. Each
 * ApplyTwice call builds its own fake server, so nothing carries over between routes or inputs.
 */
#include "test/ssa/fuzz/apply_manifests.h"

#include <memory>
#include <vector>

#include "pkg/object/objmetadata.h"
#include "pkg/ssa/manager.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/yaml/yaml.h"

namespace test::ssa::fuzz {
namespace {

using platform::core::Context;
using json = platform::json::Json;

// The last field is true for a namespaced kind and false for a cluster-scoped one.
std::shared_ptr<platform::kube::testing::FakeClient> NewServer() {
  auto server = std::make_shared<platform::kube::testing::FakeClient>();
  server->AddKind({{"", "v1", "configmaps"}, {"", "v1", "ConfigMap"}, true});
  server->AddKind({{"", "v1", "namespaces"}, {"", "v1", "Namespace"}, false});
  server->AddKind({{"apps", "v1", "deployments"}, {"apps", "v1", "Deployment"}, true});
  server->AddKind({{"apiextensions.k8s.io", "v1", "customresourcedefinitions"},
                   {"apiextensions.k8s.io", "v1", "CustomResourceDefinition"},
                   false});
  return server;
}

void ApplyTwice(std::vector<json> objects) {
  pkg::ssa::utils::SetCommonMetadata(objects, {{"app", "fuzz"}}, {{"note", "x"}});
  for (json& obj : objects) {
    pkg::ssa::utils::RemoveCABundleFromCRD(obj);
    (void)pkg::ssa::utils::FmtUnstructured(obj);
    (void)pkg::object::UnstructuredToObjMetadata(obj);
  }
  pkg::ssa::ResourceManager manager(NewServer(), nullptr, {"fuzz", "fuzz.example"});
  pkg::ssa::ApplyOptions opts;
  opts.cleanup.annotations = {"kubectl.kubernetes.io/last-applied-configuration"};
  opts.cleanup.field_managers = {{"kubectl", false, "Update"},
                                 {"before-first-apply", true, "Apply"}};
  // Round two meets the objects round one stored, so the paths for existing objects run as well; a
  // failed first round ends the call.
  for (int round = 0; round < 2; ++round) {
    auto changes = manager.ApplyAll(Context::Background(), objects, opts);
    if (!changes.ok()) return;
  }
}

}  // namespace

void ReadAndApply(std::string_view text) {
  auto read = pkg::ssa::utils::ReadObjects(text);
  ApplyTwice(read.objects);
  if (auto documents = platform::yaml::ParseDocuments(text); documents.ok()) {
    ApplyTwice(*documents);
  }
}

}  // namespace test::ssa::fuzz
