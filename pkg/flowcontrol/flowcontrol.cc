/*
 * Detects whether a Kubernetes API server applies priority and fairness to requests, by sending
 * one HEAD request and looking for the header that feature adds to responses.
 */
#include "pkg/flowcontrol/flowcontrol.h"

#include "platform/kube/rest_client.h"

namespace pkg::flowcontrol {

using platform::core::Error;
namespace kube = platform::kube;

namespace {
constexpr char kPingPath[] = "/livez/ping";
}

platform::core::Result<bool> IsEnabled(const platform::core::Context& ctx,
                                       const kube::RestConfig& config) {
  // Works on a copy, so the caller's own qps stays unchanged.
  kube::RestConfig probe = config;
  probe.qps = -1;  // the probe itself is never throttled
  auto client = kube::RestClient::New(probe);
  if (!client.ok()) return Error::Wrapf(client.error(), "building round tripper");
  kube::RestRequest req = kube::MakeRequest("HEAD", kPingPath);
  req.single_attempt = true;
  auto resp = (*client)->Do(ctx, req);
  if (!resp.ok()) return Error::Wrapf(resp.error(), "making {} request", kPingPath);
  // Any non-empty value counts; the status code is not examined here.
  return !resp->headers.Header("X-Kubernetes-PF-FlowSchema-UID").empty();
}

}  // namespace pkg::flowcontrol
