#include "platform/values.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace mirtal {
namespace {

// The error's text; empty for success.
template <class R>
std::string errorText(const R& result) {
  return result ? std::string() : result.error().text();
}

// A key of this process's own, removed with everything in it at the end.
class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<ValueStore> store = systemValueStore();
  const std::string path = "Software\\MirtalVPN-tests-values-" + std::to_string(GetCurrentProcessId());
  const std::wstring widePath = L"Software\\MirtalVPN-tests-values-" + std::to_wstring(GetCurrentProcessId());

  ~RegistryTest() override { RegDeleteTreeW(HKEY_CURRENT_USER, widePath.c_str()); }

  std::unique_ptr<ValueKey> open(ValueAccess access = ValueAccess::readWrite) {
    auto key = store->openKey(Hive::currentUser, path, access);
    EXPECT_TRUE(key) << key.error().text();
    return key ? std::move(*key) : nullptr;
  }

  // Written past the store, in the registry's own terms.
  void rawValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, widePath.c_str(), name, type, data, bytes), ERROR_SUCCESS);
  }
  std::wstring rawString(const wchar_t* name) {
    wchar_t text[512] = {};
    DWORD bytes = sizeof text;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, widePath.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes),
              ERROR_SUCCESS);
    return text;
  }
};

TEST_F(RegistryTest, TextIsUtf8HereAndUtf16InTheRegistry) {
  auto key = open();
  struct Case {
    const char* name;
    std::string value;
    std::wstring inRegistry;
  } cases[] = {
      {"Empty", "", L""},
      {"ProxyServer", "127.0.0.1:10809", L"127.0.0.1:10809"},
      {"Имя", "Миртал VPN", L"Миртал VPN"},
      {"Beyond the basic plane", "\xF0\x9F\x8C\x8D globe", L"\U0001F30D globe"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(key->writeString(c.name, c.value)) << c.name;
    EXPECT_EQ(key->readString(c.name).value(), c.value) << c.name;
  }
  EXPECT_EQ(rawString(L"Имя"), L"Миртал VPN");
  EXPECT_EQ(rawString(L"Beyond the basic plane"), L"\U0001F30D globe");

  for (std::uint32_t n : {0u, 1u, 0xffffffffu}) {
    ASSERT_TRUE(key->writeNumber("ProxyEnable", n));
    EXPECT_EQ(key->readNumber("ProxyEnable").value(), n);
  }
}

TEST_F(RegistryTest, ValuesOfOtherKindsAndMissingOnes) {
  auto key = open();
  const std::uint64_t wide = 0x100000005ull;
  const wchar_t expandable[] = L"%SystemRoot%\\proxy.pac";
  const unsigned char bytes[] = {1, 2, 3};
  rawValue(L"Wide", REG_QWORD, &wide, sizeof wide);
  rawValue(L"Expandable", REG_EXPAND_SZ, expandable, sizeof expandable);
  rawValue(L"Bytes", REG_BINARY, bytes, sizeof bytes);
  ASSERT_TRUE(key->writeString("Text", "x"));
  ASSERT_TRUE(key->writeNumber("Number", 7));

  EXPECT_EQ(key->readNumber("Wide").value(), 5u) << "the low 32 bits of a 64-bit number";
  EXPECT_EQ(key->readString("Expandable").value(), "%SystemRoot%\\proxy.pac") << "kept as written";
  EXPECT_EQ(key->readString("Missing").value(), std::nullopt);
  EXPECT_EQ(key->readNumber("Missing").value(), std::nullopt);
  for (const char* name : {"Number", "Bytes"})
    EXPECT_TRUE(errorText(key->readString(name)).starts_with("value_type: ")) << name;
  for (const char* name : {"Text", "Expandable", "Bytes"})
    EXPECT_TRUE(errorText(key->readNumber(name)).starts_with("value_type: ")) << name;
}

TEST_F(RegistryTest, DeletingWhatIsNotThereIsAnError) {
  auto key = open();
  ASSERT_TRUE(key->writeString("AutoConfigURL", "http://corp/proxy.pac"));
  ASSERT_TRUE(key->deleteValue("AutoConfigURL"));
  EXPECT_EQ(key->readString("AutoConfigURL").value(), std::nullopt);
  EXPECT_EQ(errorText(key->deleteValue("AutoConfigURL")), "value_missing");
  key.reset();

  auto inner = store->openKey(Hive::currentUser, path + "\\Inner\\Deeper", ValueAccess::readWrite);
  ASSERT_TRUE(inner && (*inner)->writeNumber("N", 1));
  inner->reset();
  ASSERT_TRUE(store->deleteKey(Hive::currentUser, path));
  EXPECT_EQ(errorText(store->openKey(Hive::currentUser, path, ValueAccess::read)), "key_missing");
  EXPECT_EQ(errorText(store->deleteKey(Hive::currentUser, path)), "key_missing");
}

TEST_F(RegistryTest, KeyOpenedForReadingRefusesChanges) {
  ASSERT_TRUE(open()->writeString("ProxyServer", "corp:3128"));
  auto key = open(ValueAccess::read);
  for (auto change : {+[](ValueKey& k) { return k.writeString("ProxyServer", "x"); },
                      +[](ValueKey& k) { return k.writeNumber("ProxyEnable", 1); },
                      +[](ValueKey& k) { return k.deleteValue("ProxyServer"); }})
    EXPECT_TRUE(errorText(change(*key)).starts_with("access_denied"));
  EXPECT_EQ(key->readString("ProxyServer").value(), "corp:3128");
}

TEST_F(RegistryTest, BadInputIsRefusedAndChangesNothing) {
  auto key = open();
  ASSERT_TRUE(key->writeString("ProxyServer", "corp:3128"));
  EXPECT_FALSE(key->writeString("ProxyServer", "corp\xff:3128"));
  EXPECT_FALSE(key->writeString("ProxyServer", std::string("corp\0:3128", 10)));
  EXPECT_FALSE(key->writeString("", "x")) << "the key's default value is no value of ours";
  EXPECT_FALSE(key->writeNumber("Bad\xc3", 1));
  EXPECT_EQ(key->readString("ProxyServer").value(), "corp:3128");

  for (const char* bad : {"", "\\Software", "Software\\", "Software\\\\Microsoft", "Soft\xffware"}) {
    EXPECT_TRUE(errorText(store->openKey(Hive::currentUser, bad, ValueAccess::readWrite)).starts_with("bad_key_path"))
        << bad;
    EXPECT_TRUE(errorText(store->deleteKey(Hive::currentUser, bad)).starts_with("bad_key_path")) << bad;
  }
}

// 64-bit Windows keeps a 32-bit program's machine-wide software settings apart, under
// WOW6432Node; the setup program's record is read there, MachineGuid in the 64-bit view.
TEST(RegistryViews, ThirtyTwoBitKeysAreKeptApart) {
  auto store = systemValueStore();
  const std::string name = "MirtalVPN-tests-view-" + std::to_string(GetCurrentProcessId());
  const std::string path = "Software\\" + name;
  auto key = store->openKey(Hive::localMachine, path, ValueAccess::readWrite, ValueView::bits32);
  if (!key && key.error().text().starts_with("access_denied"))
    GTEST_SKIP() << "the machine-wide hive needs an administrator: " << key.error().text();
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE((*key)->writeString("InstallLocation", "C:\\Program Files (x86)\\Миртал VPN"));
  key->reset();

  EXPECT_FALSE(store->openKey(Hive::localMachine, path, ValueAccess::read, ValueView::bits64));
  auto redirected =
      store->openKey(Hive::localMachine, "Software\\WOW6432Node\\" + name, ValueAccess::read, ValueView::bits64);
  ASSERT_TRUE(redirected) << redirected.error().text();
  EXPECT_EQ((*redirected)->readString("InstallLocation").value(), "C:\\Program Files (x86)\\Миртал VPN");
  redirected->reset();

  EXPECT_EQ(errorText(store->deleteKey(Hive::localMachine, path, ValueView::bits64)), "key_missing");
  ASSERT_TRUE(store->deleteKey(Hive::localMachine, path, ValueView::bits32));
  EXPECT_FALSE(store->openKey(Hive::localMachine, path, ValueAccess::read, ValueView::bits32));
}

}  // namespace
}  // namespace mirtal
