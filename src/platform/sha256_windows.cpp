#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace mirtal {

namespace {

// SHA-256 is part of every Windows since Vista: failing to open or run it means a broken
// system, not a condition the caller could handle.
[[noreturn]] void brokenSystem(const char* call, NTSTATUS status) {
  std::fprintf(stderr, "mirtalvpn: %s failed for SHA-256 (0x%08lx)\n", call, static_cast<unsigned long>(status));
  std::abort();
}

BCRYPT_ALG_HANDLE sha256Algorithm() {
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) brokenSystem("BCryptOpenAlgorithmProvider", status);
    return opened;
  }();
  return algorithm;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  NTSTATUS status = BCryptHash(sha256Algorithm(), nullptr, 0,
                               reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                               static_cast<ULONG>(bytes.size()), digest.data(), static_cast<ULONG>(digest.size()));
  if (!BCRYPT_SUCCESS(status)) brokenSystem("BCryptHash", status);
  return digest;
}

struct Sha256Stream::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  NTSTATUS status = BCryptCreateHash(sha256Algorithm(), &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) brokenSystem("BCryptCreateHash", status);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::string_view bytes) {
  // BCryptHashData takes a 32-bit length: larger pieces go in turns.
  while (!bytes.empty()) {
    const auto piece = bytes.substr(0, 1u << 30);
    NTSTATUS status = BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                                     static_cast<ULONG>(piece.size()), 0);
    if (!BCRYPT_SUCCESS(status)) brokenSystem("BCryptHashData", status);
    bytes.remove_prefix(piece.size());
  }
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  NTSTATUS status = BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) brokenSystem("BCryptFinishHash", status);
  return digest;
}

}  // namespace mirtal
