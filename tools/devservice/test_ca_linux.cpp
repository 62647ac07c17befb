#include "devservice/test_ca_linux.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "platform/file_io.h"
#include "util/free_with.h"
#include "util/ip_address.h"

namespace mirtal::devservice {

namespace {

using Cert = std::unique_ptr<X509, FreeWith<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, issued by issuer (itself when none); the caller adds extensions and signs.
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return cert;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Mirtal dev service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

Key makeKey() { return Key(EVP_EC_gen("P-256")); }

}  // namespace

Result<TestCA> TestCA::create(const std::vector<std::string>& hosts) {
  Key caKey = makeKey();
  Key serverKey = makeKey();
  if (!caKey || !serverKey) return fail("test_ca: cannot make keys");

  Cert ca = makeCertificate(caKey.get(), "Mirtal dev CA", nullptr);
  if (!ca || !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0)
    return fail("test_ca: cannot make the CA certificate");

  std::string altNames;
  for (const auto& host : hosts) {
    if (!altNames.empty()) altNames += ',';
    altNames += (IpAddress::parse(host) ? "IP:" : "DNS:") + host;
  }
  Cert server = makeCertificate(serverKey.get(), hosts.empty() ? "localhost" : hosts.front(), ca.get());
  if (!server || !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!altNames.empty() && !addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames)) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0)
    return fail("test_ca: cannot make the server certificate");

  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
  if (!pem || PEM_write_bio_X509(pem.get(), ca.get()) != 1)
    return fail("test_ca: cannot write the CA certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(pem.get(), &data);

  TestCA result;
  result.caPem_.assign(data, static_cast<size_t>(size));
  result.serverCert_ = std::shared_ptr<X509>(std::move(server));
  result.serverKey_ = std::shared_ptr<EVP_PKEY>(std::move(serverKey));
  return result;
}

Status TestCA::writeCA(const std::filesystem::path& file) const {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // Public: every client of the fake service reads it.
  using std::filesystem::perms;
  return writeFileAtomic(file, caPem_, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

}  // namespace mirtal::devservice
