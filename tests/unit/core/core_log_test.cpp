#include "core/core_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

class CoreLogTest : public ::testing::Test {
 protected:
  std::string newest() { return readFile(path).value_or("<none>"); }
  std::string older() { return readFile(olderLogPath(path)).value_or("<none>"); }

  testing::TempFolder folder;
  fs::path path = folder / "xray.log";
};

TEST_F(CoreLogTest, FileMovesAsideBeforeAWriteWouldPassTheCap) {
  ASSERT_TRUE(writeFileAtomic(olderLogPath(path), "an earlier run"));
  CoreLog log(path, 10);
  ASSERT_TRUE(log.begin());
  EXPECT_EQ(newest(), "");
  EXPECT_EQ(older(), "<none>") << "an earlier run's older part is no part of this one";

  log.append("0123");
  log.append("45678");
  EXPECT_EQ(newest(), "012345678");
  log.append("abc");  // 12 bytes would pass the cap of 10
  EXPECT_EQ(older(), "012345678");
  EXPECT_EQ(newest(), "abc");
  log.append("defghijklmnopqrstu");  // more than the whole cap: cut, never past it
  EXPECT_EQ(older(), "defghijklm");
  EXPECT_EQ(newest(), "nopqrstu");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "a fresh file after a move keeps the log's permission";

  // The tail reads on from the file into the older part, and no further.
  EXPECT_EQ(log.tail(3), "stu");
  EXPECT_EQ(log.tail(11), "klmnopqrstu");
  EXPECT_EQ(log.tail(100), "defghijklmnopqrstu");
  EXPECT_EQ(readLogTail(path, 11), "klmnopqrstu") << "the same without a writer";
}

TEST_F(CoreLogTest, FileThatCannotMoveAsideIsEmptiedInPlace) {
  CoreLog log(path, 8);
  ASSERT_TRUE(log.begin());
  fs::create_directories(olderLogPath(path) / "in-the-way");
  log.append("01234567");
  log.append("89");
  EXPECT_EQ(newest(), "89");
  EXPECT_TRUE(fs::is_directory(olderLogPath(path)));
  EXPECT_EQ(log.tail(100), "89");
}

TEST_F(CoreLogTest, RunWithoutALogWritesNothing) {
  fs::create_directories(path / "in-the-way");
  CoreLog log(path, 8);
  auto begun = log.begin();
  ASSERT_FALSE(begun);
  EXPECT_NE(begun.error().text().find(path.string()), std::string::npos) << begun.error().text();
  log.append("lost");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(log.tail(100), "");
}

}  // namespace
}  // namespace mirtal
