#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace mirtal::devservice {

// A certificate authority made at run time, and one server certificate it signed for the
// loopback names, so that clients can speak real HTTPS to the fake service by trusting
// only this CA (MIRTAL_CA_FILE).
class TestCA {
 public:
  // hosts: IP addresses and DNS names the server certificate is valid for.
  static Result<TestCA> create(const std::vector<std::string>& hosts);

  const std::string& caPem() const { return caPem_; }
  X509* serverCertificate() const { return serverCert_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }

  // Writes the CA certificate (PEM); clients add it to their trusted roots.
  Status writeCA(const std::filesystem::path& file) const;

 private:
  std::string caPem_;
  std::shared_ptr<X509> serverCert_;
  std::shared_ptr<EVP_PKEY> serverKey_;
};

}  // namespace mirtal::devservice
