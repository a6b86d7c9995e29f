#ifndef UPDATER_TOOLS_RELEASE_CERTIFICATE_H_
#define UPDATER_TOOLS_RELEASE_CERTIFICATE_H_

#include <filesystem>

#include "internal/base/error.h"

namespace updater::tool {

// Files of a development certificate authority and of a server certificate
// it signed for 127.0.0.1 and localhost.
struct DevelopmentCertificates {
  std::filesystem::path ca;           // "ca.pem": what a client trusts (SSL_CERT_FILE)
  std::filesystem::path certificate;  // "cert.pem": the server's certificate
  std::filesystem::path key;          // "key.pem": the server's private key, mode 0600
};

// Where MakeDevelopmentCertificates puts its files in `directory`.
DevelopmentCertificates DevelopmentCertificatesIn(const std::filesystem::path& directory);

// Makes a new authority and server certificate (P-256 keys, valid for 30
// days from an hour ago) into the existing `directory`. The authority's
// private key is dropped at once, so the authority can sign nothing else.
// Existing files of these names are not overwritten.
[[nodiscard]] std::expected<DevelopmentCertificates, Error> MakeDevelopmentCertificates(
    const std::filesystem::path& directory);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_CERTIFICATE_H_
