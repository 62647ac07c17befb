#include "platform/secret.h"

#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include "platform/wide_windows.h"
#include "platform/win32_windows.h"
#include "util/text.h"

namespace mirtal {

namespace {

// Marks protected text, so that a plain token from an older file is told apart from it.
constexpr std::string_view kPrefix = "dpapi1:";
// Mixed into the protection, so that another program of the same user that unprotects
// whatever blobs it finds cannot open ours without knowing this too.
constexpr std::string_view kEntropy = "MirtalVPN session token";
constexpr const wchar_t* kDescription = L"MirtalVPN";

DATA_BLOB blobOf(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

Result<std::string> base64(const DATA_BLOB& bytes) {
  constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  if (!CryptBinaryToStringA(bytes.pbData, bytes.cbData, flags, nullptr, &length))
    return fail("secret_protect: " + windowsErrorText(GetLastError()));
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(bytes.pbData, bytes.cbData, flags, text.data(), &length))
    return fail("secret_protect: " + windowsErrorText(GetLastError()));
  text.resize(length);  // the count given back leaves out the terminating null
  return text;
}

std::optional<std::string> unbase64(std::string_view text) {
  DWORD length = 0;
  const DWORD size = static_cast<DWORD>(text.size());
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr))
    return std::nullopt;
  std::string bytes(length, '\0');
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(bytes.data()),
                            &length, nullptr, nullptr))
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, kDescription, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail("secret_protect: " + windowsErrorText(GetLastError()));
  LocalMemory<BYTE> owned(out.pbData);
  auto text = base64(out);
  if (!text) return fail(text.error());
  return std::string(kPrefix) + *text;
}

Result<std::optional<std::string>> unprotectSecret(std::string_view stored) {
  if (!startsWith(stored, kPrefix)) return std::optional<std::string>();
  auto bytes = unbase64(stored.substr(kPrefix.size()));
  if (!bytes) return fail("secret_unprotect: damaged data");
  DATA_BLOB in = blobOf(*bytes);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{};
  // Protected data of another user, another computer or another program cannot be opened.
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail("secret_unprotect: " + windowsErrorText(GetLastError()));
  LocalMemory<BYTE> owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The freed memory would keep the token until the heap reuses it.
  SecureZeroMemory(out.pbData, out.cbData);
  return std::optional<std::string>(std::move(plain));
}

}  // namespace mirtal
