/*
 * Creates a fresh authority in memory and has it sign one serving and one admin certificate,
 * returning everything as PEM or the first error. The authority's own key is not in the result, so
 * nothing more can be signed once the call returns.
 */
#include "devcluster/pki.h"

#include "platform/http/testing/test_ca.h"

namespace devcluster {

using platform::core::Error;
using platform::core::Result;
using platform::http::testing::CertificateRequest;
using platform::http::testing::TestCA;

Result<CertificateSet> GenerateCertificates(const std::string& admin_cn,
                                            const std::vector<std::string>& admin_orgs) {
  // A year, so that a long-lived development server does not outlive its certificates.
  auto ca = TestCA::Create("devcluster-ca", std::chrono::hours(365 * 24));
  if (!ca.ok()) return Error::Wrap(ca.error(), "failed to create the CA certificate");
  CertificateRequest serving;
  serving.common_name = "devcluster";
  // TLS clients compare the host they dialled with these names and addresses, so any other host
  // name fails verification.
  serving.dns_names = {"localhost", "kubernetes", "kubernetes.default.svc"};
  serving.ips = {"127.0.0.1", "0:0:0:0:0:0:0:1"};
  auto server = ca->Issue(serving);
  if (!server.ok()) return Error::Wrap(server.error(), "failed to create the serving certificate");
  CertificateRequest admin_req;
  admin_req.common_name = admin_cn;
  // Kubernetes reads the common name as the user and the organizations as groups.
  admin_req.organizations = admin_orgs;
  auto admin = ca->Issue(admin_req);
  if (!admin.ok()) {
    return Error::Wrap(admin.error(), "failed to create the admin client certificate");
  }
  CertificateSet out;
  out.ca_cert_pem = ca->cert_pem();
  out.server_cert_pem = server->cert_pem;
  out.server_key_pem = server->key_pem;
  out.admin_cert_pem = admin->cert_pem;
  out.admin_key_pem = admin->key_pem;
  return out;
}

}  // namespace devcluster
