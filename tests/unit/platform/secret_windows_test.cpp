#include "platform/secret.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace mirtal {
namespace {

TEST(DpapiSecret, SealedAsPrintableTextThatOpensForThisUserOnly) {
  std::string binary(4096, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  for (const std::string& plain : {std::string(), std::string("session-token-8f2c"), std::string("Миртал"), binary}) {
    auto sealed = protectSecret(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_TRUE(sealed->starts_with("dpapi1:"));
    EXPECT_TRUE(std::all_of(sealed->begin(), sealed->end(), [](unsigned char c) { return std::isgraph(c); }));
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = unprotectSecret(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->value_or("<plain>"), plain);
  }
}

// The text of an older file, which never was protected, is taken as it is.
TEST(DpapiSecret, PlainTextIsNotProtectedData) {
  for (const char* plain : {"session-token-8f2c", "", "DPAPI1:AQAA", "aesgcm1:AAAA"}) {
    auto opened = unprotectSecret(plain);
    ASSERT_TRUE(opened) << plain;
    EXPECT_EQ(*opened, std::nullopt) << plain;
  }
}

TEST(DpapiSecret, DamagedOrForeignDataIsAnError) {
  auto sealed = protectSecret("session-token-8f2c");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  // Within the sealed bytes and their check sum, at the end; the header before them names the
  // provider, which Wine does not check.
  char& inSealed = flipped[flipped.size() - 8];
  inSealed = inSealed == 'A' ? 'B' : 'A';

  // Sealed for this user, but by another program, which mixes in no entropy of ours.
  std::string token = "session-token-8f2c";
  DATA_BLOB in{static_cast<DWORD>(token.size()), reinterpret_cast<BYTE*>(token.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  char text[1024];
  DWORD length = sizeof text;
  ASSERT_TRUE(CryptBinaryToStringA(out.pbData, out.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, text, &length));
  LocalFree(out.pbData);
  const std::string foreign = "dpapi1:" + std::string(text, length);

  for (const std::string& damaged : {std::string("dpapi1:"), std::string("dpapi1:not base64!"),
                                     std::string("dpapi1:AAAAAAAA"), flipped, foreign}) {
    auto opened = unprotectSecret(damaged);
    ASSERT_FALSE(opened) << damaged;
    EXPECT_TRUE(opened.error().text().starts_with("secret_unprotect: ")) << opened.error().text();
  }
}

}  // namespace
}  // namespace mirtal
