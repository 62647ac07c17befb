#include "install/location.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/temp_folder.h"
#include "platform/folders.h"
#include "platform/install_folders.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

bool present(const fs::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Starts a Linux program, as Wine can; Wine gives no handle to wait on, so the caller waits for
// what the program does.
bool startLinuxProgram(const wchar_t* program, std::wstring command, const fs::path& folder) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      folder.c_str(), &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Symbolic links made for a test and removed after it. Windows makes them itself, given the
// right; Wine accepts the call but makes none, so there the Linux ln makes them, and Wine
// follows them as Windows follows its own. Wine cannot remove them (deleting one deletes its
// target): rm does.
class Links {
 public:
  ~Links() {
    for (const auto& [link, byLinux] : made_) {
      if (!byLinux) {
        if (!DeleteFileW(link.c_str())) RemoveDirectoryW(link.c_str());
      } else if (startLinuxProgram(L"Z:\\bin\\rm", L"rm \"" + link.filename().wstring() + L"\"", link.parent_path())) {
        testing::eventually([&] { return !present(link); }, 30s);
      }
    }
  }

  bool make(const fs::path& link, const fs::path& target, bool folder) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && present(link)) {
      made_.emplace_back(link, false);
      return true;
    }
    std::wstring command = L"ln -s \"" + target.lexically_relative(link.parent_path()).generic_wstring() + L"\" \"" +
                           link.filename().wstring() + L"\"";
    if (!startLinuxProgram(L"Z:\\bin\\ln", command, link.parent_path()) ||
        !testing::eventually([&] { return present(link); }, 30s))
      return false;
    made_.emplace_back(link, true);
    return true;
  }

 private:
  std::vector<std::pair<fs::path, bool>> made_;  // each link, and whether Linux made it
};

fs::path upperCase(const fs::path& path) {
  std::wstring text = path.native();
  CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

class ProtectedInstallPathOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto roots = protectedRoots();
    ASSERT_EQ(roots.size(), 2u);
    programFiles = roots[0];
    programFilesX86 = roots[1];
  }
  fs::path programFiles, programFilesX86;
};

TEST_F(ProtectedInstallPathOnWindows, OnlyPathsInsideTheProgramFolders) {
  // Wine enforces no access rules, so the test may write where only an administrator could.
  TempFolder programFolder(programFiles, "mirtal-test-");
  const fs::path inside = programFolder.path() / L"Миртал VPN";
  TempFolder inside32(programFilesX86, "mirtal-test-");
  TempFolder sibling(programFiles.parent_path(), programFiles.filename().string() + " Extra-");
  TempFolder outside;
  fs::create_directory(inside);
  for (const fs::path& folder : {inside, inside32.path(), sibling.path(), outside.path()})
    std::ofstream(folder / "MirtalVPN.exe") << "x";

  struct Case {
    fs::path path;
    bool expected;
  } cases[] = {
      {inside / "MirtalVPN.exe", true},
      {inside32 / "MirtalVPN.exe", true},
      {inside / L"." / L".." / inside.filename() / L"MirtalVPN.exe", true},
      {inside.native() + L"\\\\MirtalVPN.exe", true},
      {upperCase(inside / "MirtalVPN.exe"), true},  // Windows names ignore letter case
      {sibling / "MirtalVPN.exe", false},           // "Program Files Extra…" is not inside
      {outside / "MirtalVPN.exe", false},
      {inside / "missing.exe", false},
      {programFiles, false},
      {"MirtalVPN.exe", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(protectedInstallPath(c.path), c.expected) << c.path;
}

TEST_F(ProtectedInstallPathOnWindows, NothingReachedThroughALink) {
  TempFolder inside(programFiles, "mirtal-test-");
  TempFolder outside;
  std::ofstream(inside / "MirtalVPN.exe") << "x";
  fs::create_directory(inside / "app");
  std::ofstream(inside / "app" / "MirtalVPN.exe") << "x";
  Links links;  // removed before the folders they point into
  if (!links.make(inside / "link.exe", inside / "MirtalVPN.exe", false))
    GTEST_SKIP() << "no symbolic link can be made here (Windows without the right, Wine without /bin/ln)";
  ASSERT_TRUE(links.make(inside / "folder-link", inside / "app", true));
  ASSERT_TRUE(links.make(outside / "into-program-files", inside.path(), true));

  for (const fs::path& linked : {inside / "link.exe", inside / "folder-link" / "MirtalVPN.exe",
                                 outside / "into-program-files" / "MirtalVPN.exe"}) {
    ASSERT_TRUE(fs::exists(linked)) << linked;
    EXPECT_FALSE(protectedInstallPath(linked)) << linked;
  }
  EXPECT_EQ(resolvedPath(inside / "folder-link" / "MirtalVPN.exe"), inside / "app" / "MirtalVPN.exe");
  EXPECT_TRUE(protectedInstallPath(inside / "app" / "MirtalVPN.exe"));
}

TEST(StandardInstallation, LivesInTheSixtyFourBitProgramFolder) {
  const fs::path folder = standardProgramFolder();
  EXPECT_EQ(folder.filename().wstring(), L"Миртал VPN");
  EXPECT_EQ(defaultServiceExecutable(), folder / L"MirtalVPN.exe");
  EXPECT_TRUE(samePathText(folder.parent_path(), protectedRoots().at(0)));
}

TEST(SamePathText, IgnoresLetterCaseInEveryScript) {
  EXPECT_TRUE(samePathText(L"C:\\Program Files\\Миртал VPN", L"c:\\PROGRAM FILES\\МИРТАЛ vpn"));
  EXPECT_FALSE(samePathText(L"C:\\Program Files\\Миртал VPN", L"C:\\Program Files\\Миртал VPN2"));
  EXPECT_FALSE(samePathText(L"C:\\Program Files", L"C:\\Program Files (x86)"));
}

}  // namespace
}  // namespace mirtal
