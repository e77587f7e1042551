// The secure address's certificate, made with OpenSSL on this device.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "platform/device.h"
#include "platform/system.h"
#include "sharing/sharing.h"

namespace fh::sharing {

namespace {

// The free function is part of the type, so the pointers below store no deleter. It must return
// void, which BIO_free_all does and BIO_free does not.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is still ours to free, whether or not the call worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string pem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  // data points into the BIO's own memory and has no terminating zero, so it is copied by length
  // before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<Certificate> makeCert(std::chrono::system_clock::time_point now) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("could not make a key for the secure address");
  CertPtr cert(X509_new());
  BnPtr serial(BN_new());
  // 120 random bits fit in 15 bytes, within the 20 that X.509 allows for a serial number.
  if (!cert || !serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail("could not make a certificate for the secure address");
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);

  // Starting a day early lets devices whose clocks run somewhat behind accept the certificate at
  // once.
  const auto notBefore = now - std::chrono::hours(24);
  const auto notAfter = now + std::chrono::hours(24 * 395);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(notAfter));

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("CAIRN library (made on this device)"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("The library on this Wi-Fi"), -1, -1, 0);
  // Copies the name, so both entries must be in place first. Equal issuer and subject mark it as
  // self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  // Clients match the address they opened against this list. A host called cairn adds cairn and
  // cairn.local, and a LAN address gained later is not covered until a new certificate is made.
  std::string names = "DNS:localhost";
  std::string host = platform::hostName();
  if (!host.empty()) names += ",DNS:" + host + ",DNS:" + host + ".local";
  names += ",IP:127.0.0.1";
  for (const auto& a : platform::lanAddresses()) names += ",IP:" + a;
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_subject_alt_name, names) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return fail("could not make a certificate for the secure address");

  Certificate out;
  out.certPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  // No cipher is given, so the private key is written unencrypted.
  out.keyPEM = pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  // Going through time_t drops fractions of a second, so the returned times equal those in the
  // certificate.
  out.notBefore = std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(notBefore));
  out.notAfter = std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(notAfter));
  if (out.certPEM.empty() || out.keyPEM.empty()) return fail("could not make a certificate for the secure address");
  return out;
}

}  // namespace fh::sharing
