#include "platform/folders.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>

namespace mirtal {
namespace {

namespace fs = std::filesystem;

TEST(FoldersOnWindows, TheUsersOwnFoldersExistAndDiffer) {
  std::set<fs::path> seen;
  for (const auto& folder : {userConfigDir(), userCacheDir(), userDesktopDir(), userProgramsDir()}) {
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_absolute()) << *folder;
    EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
    EXPECT_TRUE(seen.insert(*folder).second) << *folder;
  }
  const fs::path temp = tempDir();
  EXPECT_TRUE(fs::is_directory(temp)) << temp;
  EXPECT_TRUE(temp.has_filename()) << "no trailing separator: " << temp;
}

TEST(FoldersOnWindows, DataFolderIsMirtalVpnInTheRoamingFolder) {
  const fs::path expected = *userConfigDir() / "MirtalVPN";
  const bool wasThere = fs::exists(expected);
  const fs::path dir = dataDir();
  EXPECT_EQ(dir, expected);
  EXPECT_TRUE(fs::is_directory(dir));
  if (!wasThere) fs::remove(dir);
}

TEST(FoldersOnWindows, ProtectedRootsAreBothProgramFoldersInOrder) {
  auto roots = protectedRoots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].filename(), "Program Files");
  EXPECT_EQ(roots[1].filename(), "Program Files (x86)");
  for (const auto& root : roots) EXPECT_TRUE(fs::is_directory(root)) << root;
}

}  // namespace
}  // namespace mirtal
