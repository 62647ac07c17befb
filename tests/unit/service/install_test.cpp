#include "service/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_folder.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(ProtectedInstallPath, OnlyRealPathsInsideTheSystemFolders) {
  TempFolder inOpt("/opt");
  TempFolder sibling("/", "opt-mirtal-");  // "/opt-mirtal-…": starts with the letters of "/opt"
  TempFolder outside;
  std::ofstream(inOpt / "prog") << "x";
  std::ofstream(sibling / "prog") << "x";
  std::ofstream(outside / "prog") << "x";
  fs::create_symlink(inOpt / "prog", inOpt / "link");
  fs::create_directory_symlink(inOpt.path(), inOpt / "dirlink");
  fs::create_symlink(inOpt / "prog", outside / "into-opt");

  struct Case {
    fs::path path;
    bool expected;
  } cases[] = {
      {inOpt / "prog", true},
      {inOpt.path() / "." / ".." / inOpt.path().filename() / "prog", true},
      {inOpt.path().string() + "//prog", true},
      {"/usr/bin/env", true},
      {inOpt / "link", false},              // a link to a protected file
      {inOpt / "dirlink" / "prog", false},  // a protected file reached through a folder link
      {outside / "into-opt", false},        // a link from outside into the protected folder
      {"/bin/env", false},                  // /bin is a link to usr/bin
      {sibling / "prog", false},
      {outside / "prog", false},
      {inOpt / "missing", false},
      {"/opt", false},
      {"/OPT" / inOpt.path().filename() / "prog", false},
      {"prog", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(protectedInstallPath(c.path), c.expected) << c.path;
}

TEST(DefaultServiceExecutable, IsInsideTheProtectedProgramFolder) {
  EXPECT_EQ(defaultServiceExecutable(), fs::path("/opt/mirtalvpn/mirtalvpn"));
}

}  // namespace
}  // namespace mirtal
