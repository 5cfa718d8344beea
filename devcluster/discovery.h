// Discovery documents (/api, /apis, group and group-version resource lists),
// the OpenAPI v3 index kubectl consults, and server-side Table printing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "devcluster/cluster.h"

namespace devcluster {

Json VersionDocument();
Json CoreVersions(const std::string& server_address);
Json GroupList(const Cluster& cluster);
// Null when the group is not served.
Json GroupDocument(const Cluster& cluster, const std::string& group);
// Null when the group/version is not served.
Json ResourceList(const Cluster& cluster, const std::string& group, const std::string& version);

// Aggregated discovery (apidiscovery.k8s.io/v2): the core group for /api,
// every other group for /apis.
Json AggregatedDiscovery(const Cluster& cluster, bool core);

// The OpenAPI v2 (Swagger) document: no paths or definitions.
Json OpenAPIV2Document();

// /openapi/v3 index and per group-version documents (the operations with
// their query parameters, enough for kubectl's field-validation check).
Json OpenAPIV3Index(const Cluster& cluster);
Json OpenAPIV3Document(const Cluster& cluster, const std::string& gv_path);

// A list or single object as a meta.k8s.io/v1 Table.
Json ToTable(const ResourceInfo& info, const Json& body, bool is_list,
             const std::string& include_object);

}  // namespace devcluster
