#include "pkg/apis/acl/acl.h"

namespace pkg::apis::acl {

using namespace platform::kube::types;  // NOLINT: codec helpers

Json NamespaceSelector::ToJson() const {
  Json j = Json::object();
  PutMap(j, "matchLabels", match_labels);
  return j;
}

Result<NamespaceSelector> NamespaceSelector::FromJson(const Json& j) {
  NamespaceSelector s;
  if (auto e = GetMap(j, "matchLabels", &s.match_labels)) return e;
  return s;
}

Json AccessFrom::ToJson() const {
  // Written even when empty: the key is not optional.
  return Json{{"namespaceSelectors", ListToJson(namespace_selectors)}};
}

Result<AccessFrom> AccessFrom::FromJson(const Json& j) {
  AccessFrom a;
  if (auto e = GetList(j, "namespaceSelectors", &a.namespace_selectors)) return e;
  return a;
}

}  // namespace pkg::apis::acl
