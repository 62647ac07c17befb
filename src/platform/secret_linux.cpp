#include "platform/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/unique_fd_linux.h"
#include "util/text.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "aesgcm1:";
constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

Result<fs::path> keyPath() {
  auto dir = userKeyDir();
  if (!dir) return fail("secret_key: no home folder");
  return *dir / "mirtalvpn" / "token.key";
}

// What stands in the way of reading the key. A damaged key (the wrong length, not a file, or
// a file that cannot be opened) is of no use to anyone and is replaced; a passing failure
// (too many open files, say) must never cost the user a good key.
enum class KeyProblem { missing, damaged, passing };

struct KeyError {
  KeyProblem problem;
  std::string text;
};

std::unexpected<KeyError> keyError(KeyProblem problem, const fs::path& path, const std::string& what) {
  return std::unexpected(KeyError{problem, "secret_key: " + what + ": " + path.string()});
}

std::expected<Key, KeyError> readKey(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return keyError(KeyProblem::missing, path, "no key");
    bool damaged = err == EACCES || err == EPERM || err == ELOOP || err == ENOTDIR;
    return keyError(damaged ? KeyProblem::damaged : KeyProblem::passing, path, std::strerror(err));
  }
  struct stat st {};
  Key key;
  bool whole = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
               st.st_size == static_cast<off_t>(key.size()) &&
               ::read(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size());
  if (!whole) return keyError(KeyProblem::damaged, path, "damaged key");
  return key;
}

// The user's key, made on first use, and made anew in place of a damaged one, which is kept
// aside as "token.key.damaged". Never written over an existing file, so two processes starting
// at once end up with one key.
Result<Key> loadOrCreateKey() {
  auto path = keyPath();
  if (!path) return fail(path.error());
  auto existing = readKey(*path);
  if (existing) return *existing;
  if (existing.error().problem == KeyProblem::passing) return fail(existing.error().text);
  std::error_code ec;
  if (existing.error().problem == KeyProblem::damaged) {
    fs::rename(*path, path->string() + ".damaged", ec);
    if (ec) return fail(existing.error().text + ": cannot be set aside: " + ec.message());
  }
  fs::create_directories(path->parent_path(), ec);
  ::chmod(path->parent_path().c_str(), 0700);
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("secret_key: no randomness");
  // Losing the race to another process is fine: its key is the one now in place.
  std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (!writeFileAtomic(*path, bytes, fs::perms::owner_read | fs::perms::owner_write, IfFileExists::keep))
    return fail("secret_key: cannot write key");
  auto made = readKey(*path);
  if (!made) return fail(made.error().text);
  return *made;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  auto key = loadOrCreateKey();
  if (!key) return fail(key.error());
  std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(blob.data(), kNonceSize) != 1) return fail("secret_protect: no randomness");
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data()) == 1 &&
            EVP_EncryptUpdate(c.get(), blob.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), blob.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, blob.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return fail("secret_protect: cipher failed");
  return std::string(kPrefix) + base64(blob);
}

Result<std::optional<std::string>> unprotectSecret(std::string_view stored) {
  if (!startsWith(stored, kPrefix)) return std::optional<std::string>();
  auto blob = unbase64(stored.substr(kPrefix.size()));
  if (!blob || blob->size() < kNonceSize + kTagSize) return fail("secret_unprotect: damaged data");
  auto path = keyPath();
  if (!path) return fail(path.error());
  auto key = readKey(*path);
  if (!key) return fail(key.error().text);
  std::size_t size = blob->size() - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob->data()) == 1 &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              blob->data() + kNonceSize, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, blob->data() + kNonceSize + size) == 1 &&
            EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return fail("secret_unprotect: not ours or damaged");
  return std::optional<std::string>(std::move(plain));
}

}  // namespace mirtal
