/*
 * Makes a self-signed CA certificate and leaf certificates signed by it, entirely in memory
 * through OpenSSL. Create and Issue both go through Build, which fills in a certificate, adds the
 * extensions for its role and signs it last. The CA is held as PEM text, so Issue parses key and
 * certificate again on each call and changes nothing in the object. OpenSSL objects live in
 * unique_ptr aliases, and an empty one signals failure up to the callers, which turn it into an
 * Error.
 */
#include "platform/http/testing/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform::http::testing {
namespace {

using platform::core::Error;
using platform::core::Result;

// One deleter serves the three aliases below: overload resolution on the pointer type picks the
// matching OpenSSL free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO still owns data, so the text is copied before the caller's Bio frees it.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the private key unencrypted, so ReadKey can load
  // it without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

// Parses value in OpenSSL's configuration syntax, where a "critical," prefix marks the extension
// critical. Returns false when the value cannot be parsed or the extension cannot be added.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so ext is freed whether or not adding succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` with subject fields from `req`, signed by
// issuer/issuer_key (itself when issuer is null).
Cert Build(const CertificateRequest& req, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
           bool is_ca, std::chrono::hours valid_for) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 bytes of DER and needs no extra zero byte to
  // mark it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Both offsets are in seconds from now: a valid_for of 24 hours gives a window of 25, one behind
  // and 24 ahead.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  static_cast<long>(std::chrono::seconds(valid_for).count()));
  X509_set_pubkey(cert.get(), key);
  // The name belongs to cert: entries added here change the certificate directly, and it must not
  // be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const std::string& o : req.organizations) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(req.common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Must follow the subject entries above, because a self-signed certificate copies its own
  // subject as issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage,
                            "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    std::string san;
    std::vector<std::string> names;
    // OpenSSL takes the list as one comma-separated string: dns_names {"a", "b"} become
    // "DNS:a,DNS:b". Without names the extension is left out.
    for (const std::string& d : req.dns_names) names.push_back("DNS:" + d);
    for (const std::string& ip : req.ips) names.push_back("IP:" + ip);
    for (const std::string& n : names) san += san.empty() ? n : "," + n;
    if (!san.empty()) ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name, san);
  }
  // "hash" derives the identifier from the subject's public key, so X509_set_pubkey has to come
  // first.
  ok = ok && AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers all fields and extensions, so signing stays the last change.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

Key ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

Result<TestCA> TestCA::Create(const std::string& common_name, std::chrono::hours valid_for) {
  Key key = NewKey();
  if (!key) return Error::New("test CA: cannot generate key");
  CertificateRequest req;
  req.common_name = common_name;
  Cert cert = Build(req, key.get(), nullptr, key.get(), /*is_ca=*/true, valid_for);
  if (!cert) return Error::New("test CA: cannot sign certificate");
  TestCA ca;
  ca.self_ = KeyPair{CertPem(cert.get()), KeyPem(key.get())};
  ca.valid_for_ = valid_for;
  return ca;
}

Result<KeyPair> TestCA::Issue(const CertificateRequest& req) const {
  Key ca_key = ReadKey(self_.key_pem);
  Cert ca_cert = ReadCert(self_.cert_pem);
  Key key = req.rsa ? Key(EVP_RSA_gen(2048)) : NewKey();
  if (!ca_key || !ca_cert || !key) return Error::New("test CA: cannot load keys");
  Cert cert = Build(req, key.get(), ca_cert.get(), ca_key.get(), /*is_ca=*/false, valid_for_);
  if (!cert) return Error::New("test CA: cannot sign certificate");
  return KeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace platform::http::testing
