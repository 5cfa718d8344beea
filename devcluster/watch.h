// Watch streams, the scale subresource and TokenRequest.
#pragma once

#include "devcluster/cluster.h"
#include "devcluster/http_api.h"
#include "platform/http/server/server.h"

namespace devcluster {

// Serves GET ...?watch=true as a chunked stream of JSON events until the
// timeout, the client leaves, the server stops or watches are closed.
void ServeWatch(Cluster& cluster, const ApiCall& call, platform::http::server::ResponseWriter& w,
                Faults& faults, bool flowcontrol_headers, int* status);

// autoscaling/v1 Scale views of objects with a scale subresource.
Result<ApiResponse> ToScale(const ResourceInfo& info, const Json& obj);
Result<ApiResponse> UpdateScale(Cluster& cluster, const ApiCall& call);
Result<ApiResponse> PatchScale(Cluster& cluster, const ApiCall& call);

}  // namespace devcluster
