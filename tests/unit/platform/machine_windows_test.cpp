#include "platform/machine.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/wide_windows.h"

namespace mirtal {
namespace {

// The registry's own answer, read past the values store.
std::optional<std::wstring> machineGuidInView(REGSAM view) {
  wchar_t guid[64] = {};
  DWORD bytes = sizeof guid;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | view, nullptr, guid, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return guid;
}

TEST(MachineOnWindows, MachineGuidComesFromTheSixtyFourBitView) {
  auto expected = machineGuidInView(RRF_SUBKEY_WOW6464KEY);
  if (!expected) GTEST_SKIP() << "this Windows has no MachineGuid";
  auto id = machineId();
  ASSERT_TRUE(id);
  EXPECT_EQ(wideFromUtf8(*id).value(), *expected);
  EXPECT_EQ(id->size(), 36u) << *id;
}

TEST(MachineOnWindows, HostNameIsTheComputersDnsName) {
  wchar_t name[256];
  DWORD length = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, name, &length));
  EXPECT_EQ(hostName(), utf8FromWide(std::wstring_view(name, length)).value());
  EXPECT_FALSE(hostName().empty());
}

TEST(MachineOnWindows, ExecutablePathIsThisProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->extension(), L".exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

}  // namespace
}  // namespace mirtal
