#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>

#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 0777;
}

TEST(WriteFileAtomicOnLinux, ReplacesTheWholeFileWithExactlyItsPermissionsAndNothingBeside) {
  testing::TempFolder folder;
  const fs::path file = folder / "record.json";
  const mode_t umaskWas = ::umask(0077);
  ASSERT_TRUE(writeFileAtomic(file, "a long first content"));
  ASSERT_TRUE(writeFileAtomic(
      file, "second",
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read));
  ::umask(umaskWas);
  EXPECT_EQ(readFile(file).value(), "second");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomicOnLinux, KeptFileKeepsItsPermissions) {
  testing::TempFolder folder;
  const fs::path file = folder / "token.key";
  ASSERT_TRUE(writeFileAtomic(file, "first", fs::perms::owner_read, IfFileExists::keep));
  ASSERT_TRUE(writeFileAtomic(file, "second", fs::perms::owner_all, IfFileExists::keep));
  EXPECT_EQ(modeOf(file), 0400u);
}

}  // namespace
}  // namespace mirtal
