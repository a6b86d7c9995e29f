/*
 * Makes a throwaway certificate authority and a localhost server certificate signed by it, and
 * writes them out as PEM files. MakeCertificate fills and signs each certificate, with
 * AddExtension adding its extensions, and Pem turns the results into text. All three texts exist
 * before the first file is written, so a failure inside OpenSSL leaves nothing on disk. The
 * authority's key is never turned into text and goes when the function returns.
 */
#include "tools/release/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "tools/release/files.h"

namespace updater::tool {
namespace {

constexpr long kValidFromSeconds = -3600;  // some slack for clocks that differ a little
constexpr long kValidDays = 30;

// The deleters let unique_ptr release each OpenSSL object through the free function of its own
// type, on early error returns too.
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeExtension {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertificatePtr = std::unique_ptr<X509, FreeCertificate>;

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". `issuer` and
// `certificate` go into the context because "hash" and "keyid:always" are worked out from them;
// for a self-signed certificate both are the same object.
Status AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // Without a configuration database a value must be complete in itself and cannot refer to a
  // section.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const std::unique_ptr<X509_EXTENSION, FreeExtension> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext adds a copy at the end (-1), so the extension made here is still ours to free.
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return Fail(std::string("certificate extension ") + value + " failed");
  }
  return {};
}

// A certificate for `key` named `common_name`, signed by `issuer_key` as
// `issuer` (self-signed when `issuer` is null), with the given extensions.
std::expected<CertificatePtr, Error> MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                                                     EVP_PKEY* issuer_key,
                                                     std::initializer_list<std::pair<int, const char*>> extensions) {
  CertificatePtr certificate(X509_new());
  unsigned char serial[16];
  if (!certificate || RAND_bytes(serial, sizeof serial) != 1) return Fail("making a certificate failed");
  // With the top bit clear the number needs no leading zero byte in DER: a first byte of 0xf3
  // becomes 0x73.
  serial[0] &= 0x7f;  // a positive serial number
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // Version 2 means X.509 v3, which extensions need, as the field counts from zero. Both times are
  // relative to now, so the certificate spans 30 days and one hour. `name` points into the
  // certificate and is edited in place; the issuer name must be set after it, since a self-signed
  // certificate copies its own finished subject.
  if (!number || X509_set_version(certificate.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), kValidFromSeconds) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidDays, 0, nullptr) == nullptr ||
      X509_set_pubkey(certificate.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer ? issuer : certificate.get())) != 1) {
    return Fail("making a certificate failed");
  }
  // Extensions come after the public key because "hash" is computed from that key.
  for (const auto& [nid, value] : extensions) {
    if (auto added = AddExtension(certificate.get(), issuer ? issuer : certificate.get(), nid, value); !added) {
      return Fail(added.error());
    }
  }
  // Signing comes last, as the signature covers all fields set above. X509_sign returns the
  // signature's size, so zero or less is a failure.
  if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) <= 0) return Fail("signing a certificate failed");
  return certificate;
}

// `write` gets a memory BIO and must return 1 on success, as the PEM_write_bio functions do.
template <typename Write>
std::expected<std::string, Error> Pem(Write write) {
  const std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Fail("writing PEM failed");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

DevelopmentCertificates DevelopmentCertificatesIn(const std::filesystem::path& directory) {
  return {.ca = directory / "ca.pem", .certificate = directory / "cert.pem", .key = directory / "key.pem"};
}

std::expected<DevelopmentCertificates, Error> MakeDevelopmentCertificates(const std::filesystem::path& directory) {
  const KeyPtr ca_key(EVP_EC_gen("P-256"));
  const KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return Fail("generating a P-256 key failed");
  // A null issuer makes this certificate self-signed, so the same key is both certified and
  // signing. The subject key identifier is what the server certificate's authority key identifier
  // refers to.
  auto ca = MakeCertificate(ca_key.get(), "updater-release development CA", nullptr, ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}});
  if (!ca) return Fail(ca.error());
  // Clients match the alternative names, so both the address and the host name are listed there.
  auto server = MakeCertificate(server_key.get(), "localhost", ca->get(), ca_key.get(),
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                 {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return Fail(server.error());

  auto ca_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca->get()); });
  auto server_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server->get()); });
  // No cipher or password is given, so the key is written unencrypted and relies on its file mode.
  auto key_pem = Pem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!ca_pem || !server_pem || !key_pem) return Fail("writing PEM failed");

  const DevelopmentCertificates files = DevelopmentCertificatesIn(directory);
  // The files are written one after another, and a failure leaves the earlier ones in place.
  if (auto written = WriteNewFile(files.ca, *ca_pem, platform::Mode::kReleaseFile); !written)
    return Fail(written.error());
  if (auto written = WriteNewFile(files.certificate, *server_pem, platform::Mode::kReleaseFile); !written)
    return Fail(written.error());
  if (auto written = WriteNewFile(files.key, *key_pem, platform::Mode::kPrivateRecord); !written)
    return Fail(written.error());
  return files;
}

}  // namespace updater::tool
