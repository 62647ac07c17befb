#include "platform/trusted_roots_linux.h"
#include "util/free_with.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "fakes/test_certs.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::TestCertificates;

// Whether the store trusts the chain of the certificate in the file.
bool trusts(X509_STORE* store, const fs::path& certFile) {
  CFile in(std::fopen(certFile.c_str(), "rb"));
  std::unique_ptr<X509, FreeWith<X509_free>> cert(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>> check(X509_STORE_CTX_new());
  return cert && check && X509_STORE_CTX_init(check.get(), store, cert.get(), nullptr) == 1 &&
         X509_verify_cert(check.get()) == 1;
}

int certificatesHeld(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

// A stand-in for the system's roots (one authority, in a hashed folder or in a bundle) and
// an extra authority. Each test gets an extra CA file of its own, and so a store of its own.
class TrustedRootsTest : public ::testing::Test {
 protected:
  // An authority named after its folder: a store finds an issuer by its subject.
  TestCertificates certificatesIn(const std::string& name) {
    fs::create_directory(folder / name);
    return testing::makeTestCertificates(folder / name, ("Test CA " + name).c_str());
  }

  // The authority filed under its subject's hash, as the system's certificate folder has it.
  fs::path hashedFolderWith(const fs::path& caFile) {
    const fs::path hashed = folder / "hashed";
    fs::create_directory(hashed);
    CFile in(std::fopen(caFile.c_str(), "rb"));
    std::unique_ptr<X509, FreeWith<X509_free>> ca(PEM_read_X509(in.get(), nullptr, nullptr, nullptr));
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
    fs::copy_file(caFile, hashed / name);
    return hashed;
  }

  TempFolder folder;
  TestCertificates system = certificatesIn("system");
  TestCertificates extra = certificatesIn("extra");
  ScopedEnv env;
};

TEST_F(TrustedRootsTest, LooksUpTheSystemsHashedRootsOnlyWhenAChainNeedsThem) {
  env.set(X509_get_default_cert_dir_env(), hashedFolderWith(system.caFile).string());
  env.set(X509_get_default_cert_file_env(), X509_get_default_cert_file());

  auto roots = trustedRoots(extra.caFile);
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(certificatesHeld(roots->get()), 1);  // the extra authority: no bundle read up front
  EXPECT_TRUE(trusts(roots->get(), system.certFile));
  EXPECT_TRUE(trusts(roots->get(), extra.certFile));
  EXPECT_FALSE(trusts(roots->get(), certificatesIn("stranger").certFile));
}

TEST_F(TrustedRootsTest, ReadsABundleOfItsOwnNamedInTheEnvironment) {
  const fs::path emptyFolder = folder / "empty";
  fs::create_directory(emptyFolder);
  env.set(X509_get_default_cert_dir_env(), emptyFolder.string());
  env.set(X509_get_default_cert_file_env(), system.caFile.string());

  auto roots = trustedRoots(extra.caFile);
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_TRUE(trusts(roots->get(), system.certFile));
  EXPECT_TRUE(trusts(roots->get(), extra.certFile));
}

}  // namespace
}  // namespace mirtal
