#include "platform/module.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace mirtal {
namespace {

std::filesystem::path systemLibrary(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  return std::filesystem::path(std::wstring(folder, GetSystemDirectoryW(folder, MAX_PATH))) / name;
}

TEST(ModuleSymbol, FindsTheSymbolOrSaysWhatIsMissing) {
  auto found = moduleSymbol(systemLibrary(L"kernel32.dll"), "GetTickCount64");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, reinterpret_cast<void*>(&GetTickCount64));

  auto noSymbol = moduleSymbol(systemLibrary(L"kernel32.dll"), "NoSuchFunction");
  ASSERT_FALSE(noSymbol);
  EXPECT_TRUE(noSymbol.error().text().ends_with("kernel32.dll has no NoSuchFunction"))
      << noSymbol.error().text();

  auto noFile = moduleSymbol(systemLibrary(L"mirtal-missing.dll"), "x");
  ASSERT_FALSE(noFile);
  EXPECT_TRUE(noFile.error().text().starts_with("module: ")) << noFile.error().text();
  EXPECT_EQ(moduleSymbol({}, "x").error().text(), "module: no file named");
}

}  // namespace
}  // namespace mirtal
