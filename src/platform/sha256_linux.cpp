#include "platform/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace mirtal {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  static_assert(digest.size() == SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

namespace {

// A digest that OpenSSL cannot start or feed means an allocation failure or a broken
// library, not a condition the caller could handle.
void require(int ok, const char* call) {
  if (ok == 1) return;
  std::fprintf(stderr, "mirtalvpn: %s failed for SHA-256\n", call);
  std::abort();
}

}  // namespace

struct Sha256Stream::State {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  require(state_->md ? EVP_DigestInit_ex(state_->md, EVP_sha256(), nullptr) : 0, "EVP_DigestInit_ex");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::string_view bytes) {
  require(EVP_DigestUpdate(state_->md, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(state_->md, digest.data(), &size), "EVP_DigestFinal_ex");
  return digest;
}

}  // namespace mirtal
