// A throw-away certificate authority for one server run: the CA, the
// serving certificate (127.0.0.1, ::1, localhost) and an admin client
// certificate, all as PEM.
#pragma once

#include <string>
#include <vector>

#include "platform/core/result.h"

namespace devcluster {

struct CertificateSet {
  std::string ca_cert_pem;
  std::string server_cert_pem, server_key_pem;
  std::string admin_cert_pem, admin_key_pem;
};

// admin_cn/admin_orgs become the client certificate's subject CN and O.
platform::core::Result<CertificateSet> GenerateCertificates(
    const std::string& admin_cn, const std::vector<std::string>& admin_orgs);

}  // namespace devcluster
