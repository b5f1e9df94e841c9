// Test_PKI: a private CA and server certificates signed by it, made at test
// time in a private directory (P-256 keys, so it takes milliseconds) and
// removed on destruction. Not synchronised.
#pragma once

#include "tests/support/temp_root.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace test_support {

// Keeps the CA key and certificate in memory and writes each certificate and key to root_ as
// name.pem and name.key. The CA is made in the constructor, before any issue(), because make_cert
// takes the issuer name and the signing key from ca_ and ca_key_.
class Test_PKI {
 public:
  Test_PKI() {
    ca_key_.reset(EVP_EC_gen("P-256"));
    // With ca true, make_cert signs with ca_key_, which is already set at this point, so the CA
    // certificate is signed by its own key.
    ca_.reset(make_cert(ca_key_.get(), "Corvanta Test CA", "", true));
    // ok_ stays false if key generation, signing or either file write failed. Callers check ok()
    // before using the files.
    ok_ = ca_ && write(ca_.get(), ca_key_.get(), "ca");
  }
  Test_PKI(const Test_PKI&) = delete;
  Test_PKI& operator=(const Test_PKI&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return root_.path(); }
  // The CA's certificate (PEM).
  std::string ca() const { return cert("ca"); }
  std::string cert(const std::string& name) const { return root_.file(name + ".pem"); }
  std::string key(const std::string& name) const { return root_.file(name + ".key"); }

  // Issues name.pem and name.key for a server known by san, such as
  // "IP:127.0.0.1,DNS:localhost".
  bool issue(const std::string& name, const std::string& san) {
    // Each issued certificate gets a fresh P-256 key. make_cert returns null for a null key, so
    // the checks at the end also cover a failed generation.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(make_cert(key.get(), name, san, false),
                                                  X509_free);
    return key && x && write(x.get(), key.get(), name);
  }

 private:
  static bool add_ext(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    bool ok = e && X509_add_ext(x, e, -1) == 1;
    X509_EXTENSION_free(e);
    return ok;
  }

  // A CA certificate signed by its own key, or a server certificate signed
  // by the CA.
  X509* make_cert(EVP_PKEY* key, const std::string& cn, const std::string& san, bool ca) {
    if (!key) return nullptr;
    X509* x = X509_new();
    // A version value of 2 makes an X.509 v3 certificate, which the extensions added below
    // require.
    X509_set_version(x, 2);
    // Serials count up from 1 within one Test_PKI: the CA gets 1 and the first issued certificate
    // gets 2.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    // Valid from 3600 s before now until 2 × 86400 s (two days) after now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The CA names itself as issuer. A server certificate takes the CA's subject as its issuer.
    X509_set_issuer_name(x, ca ? name : X509_get_subject_name(ca_.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context's issuer is the certificate itself for the CA and ca_ otherwise, so extensions
    // are built against the signer.
    X509V3_set_ctx(&ctx, ca ? x : ca_.get(), x, nullptr, nullptr, 0);
    bool ok = ca ? add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
                       add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
                       add_ext(x, &ctx, NID_subject_alt_name, san);
    // Both kinds of certificate are signed with ca_key_ using SHA-256. On any failure the partly
    // built certificate is freed and null is returned.
    if (!ok || X509_sign(x, ca_key_.get(), EVP_sha256()) == 0) {
      X509_free(x);
      return nullptr;
    }
    return x;
  }

  bool write(X509* x, EVP_PKEY* key, const std::string& name) {
    FILE* c = std::fopen(cert(name).c_str(), "w");
    // this-> is needed because the parameter named key hides the member function key().
    FILE* k = std::fopen(this->key(name).c_str(), "w");
    bool ok = c && k && PEM_write_X509(c, x) == 1 &&
              PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Each opened file is closed whether or not its write succeeded, so a failure can leave a
    // partial or empty file behind.
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    return ok;
  }

  // root_ is declared first, so it exists before the constructor body writes into it and is
  // destroyed after ca_ and ca_key_.
  Temp_Root root_{"test-pki"};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key_{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> ca_{nullptr, X509_free};
  long serial_ = 0;
  bool ok_ = false;
};

}  // namespace test_support
