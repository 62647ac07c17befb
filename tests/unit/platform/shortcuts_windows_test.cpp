#include "platform/shortcuts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/folders.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

TEST(ShortcutsOnWindows, OnlyTheNamedLinksGoFromDesktopAndPrograms) {
  // The product's name is Cyrillic; a test name of the same kind keeps the user's own links apart.
  const std::wstring name = L"Миртал VPN test";
  const fs::path folders[] = {userDesktopDir().value(), userProgramsDir().value()};
  for (const auto& folder : folders) {
    std::ofstream(folder / (name + L".lnk")) << "link";
    std::ofstream(folder / (name + L" other.lnk")) << "link";
  }

  removeShortcuts("Миртал VPN test");
  for (const auto& folder : folders) {
    EXPECT_FALSE(fs::exists(folder / (name + L".lnk"))) << folder;
    EXPECT_TRUE(fs::exists(folder / (name + L" other.lnk"))) << folder;
    fs::remove(folder / (name + L" other.lnk"));
  }
  removeShortcuts("Миртал VPN test");  // none left: nothing to report
}

}  // namespace
}  // namespace mirtal
