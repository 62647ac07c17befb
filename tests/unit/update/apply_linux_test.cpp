#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "platform/local_file.h"
#include "update/apply.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

// /dev/shm is a filesystem of its own: a rename from there into the test's folder fails.
bool otherDeviceAvailable(const fs::path& here) {
  struct stat a {
  }, b{};
  return ::stat("/dev/shm", &a) == 0 && ::stat(here.c_str(), &b) == 0 && a.st_dev != b.st_dev &&
         ::access("/dev/shm", W_OK) == 0;
}

TEST(ReplaceFileLinux, WhenTheRenameFailsACopyTakesItsPlaceAndTheBackupStays) {
  testing::TempFolder home;
  if (!otherDeviceAvailable(home.path())) GTEST_SKIP() << "no second filesystem to rename across";
  testing::TempFolder elsewhere("/dev/shm");
  const fs::path source = elsewhere / "MirtalVPN-25.exe", target = home / "mirtalvpn.exe";
  ASSERT_TRUE(writeFileAtomic(source, "new"));
  ASSERT_TRUE(writeFileAtomic(target, "old"));
  ASSERT_TRUE(replaceFile(source, target));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(home / "mirtalvpn.exe.old"), "old");
  EXPECT_FALSE(fs::exists(source));
}

TEST(LocalFileLinux, LinksToAnotherDeviceAndSpecialFilesAreSeenThrough) {
  testing::TempFolder home;
  ASSERT_TRUE(writeFileAtomic(home / "plain", "12345"));
  auto plain = LocalFile::open(home / "plain");
  ASSERT_TRUE(plain) << plain.error().error.text();
  EXPECT_TRUE(plain->regular());
  EXPECT_EQ(plain->size(), 5u);

  fs::create_symlink(home / "plain", home / "near");
  EXPECT_TRUE(LocalFile::open(home / "near")) << "a link within the device is followed";

  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  auto fifo = LocalFile::open(home / "fifo");
  ASSERT_TRUE(fifo) << "opened without waiting for a writer";
  EXPECT_FALSE(fifo->regular());

  EXPECT_TRUE(LocalFile::open(home / "missing").error().notLocal) << "nothing to resolve";
  EXPECT_TRUE(LocalFile::open("plain").error().notLocal);
  if (!otherDeviceAvailable(home.path())) GTEST_SKIP() << "no second filesystem to link to";
  testing::TempFolder elsewhere("/dev/shm");
  ASSERT_TRUE(writeFileAtomic(elsewhere / "far", "12345"));
  fs::create_symlink(elsewhere / "far", home / "far");
  auto far = LocalFile::open(home / "far");
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().notLocal) << far.error().error.text();
}

}  // namespace
}  // namespace mirtal
