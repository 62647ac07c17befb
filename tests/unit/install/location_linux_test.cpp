#include "install/location.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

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

TEST(ProtectedInstallPath, NothingOnTheWayMayBeChangeableByAUser) {
  TempFolder inOpt("/opt");
  fs::create_directory(inOpt / "app");
  std::ofstream(inOpt / "app" / "prog") << "x";
  const fs::path prog = inOpt / "app" / "prog";
  fs::permissions(prog, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(protectedInstallPath(prog));

  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"program writable by others", [&] { fs::permissions(prog, fs::perms::others_write, fs::perm_options::add); },
       [&] { fs::permissions(prog, fs::perms::others_write, fs::perm_options::remove); }},
      {"folder writable by its group", [&] { fs::permissions(inOpt / "app", fs::perms::group_write, fs::perm_options::add); },
       [&] { fs::permissions(inOpt / "app", fs::perms::group_write, fs::perm_options::remove); }},
      {"folder owned by a user", [&] { ASSERT_EQ(::chown((inOpt / "app").c_str(), 1000, 0), 0); },
       [&] { ASSERT_EQ(::chown((inOpt / "app").c_str(), 0, 0), 0); }},
      {"program owned by a user", [&] { ASSERT_EQ(::chown(prog.c_str(), 1000, 1000), 0); },
       [&] { ASSERT_EQ(::chown(prog.c_str(), 0, 0), 0); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_FALSE(protectedInstallPath(prog)) << c.name;
    c.mend();
    EXPECT_TRUE(protectedInstallPath(prog)) << c.name;
  }
}

TEST(DefaultServiceExecutable, IsInsideTheProtectedProgramFolder) {
  EXPECT_EQ(defaultServiceExecutable(), fs::path("/opt/mirtalvpn/mirtalvpn"));
}

}  // namespace
}  // namespace mirtal
