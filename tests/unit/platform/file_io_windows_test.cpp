#include "platform/file_io.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>

#include "fakes/temp_folder.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

long entriesIn(const fs::path& folder) {
  return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

TEST(WriteFileAtomicOnWindows, ReplacesTheWholeFileUnderANonAsciiName) {
  testing::TempFolder folder;
  const fs::path file = folder.path() / L"Миртал.json";
  ASSERT_TRUE(writeFileAtomic(file, "a long first content"));
  ASSERT_TRUE(writeFileAtomic(file, "second"));
  EXPECT_EQ(readFile(file).value(), "second");
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(entriesIn(folder.path()), 1);
}

// Windows has no permission bits; without a write bit the file is made read-only.
TEST(WriteFileAtomicOnWindows, NoWriteBitMakesTheFileReadOnly) {
  testing::TempFolder folder;
  const fs::path file = folder / "token.key";
  ASSERT_TRUE(writeFileAtomic(file, "first", fs::perms::owner_read, IfFileExists::keep));
  EXPECT_NE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A reader that shares the file without letting it be deleted (as many Windows programs open
// files) blocks the replacement: the write fails and the reader's content stays whole.
TEST(WriteFileAtomicOnWindows, FileHeldOpenByAReaderStaysAsItWas) {
  testing::TempFolder folder;
  const fs::path file = folder / "session.json";
  ASSERT_TRUE(writeFileAtomic(file, "first"));
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto written = writeFileAtomic(file, "second");
  CloseHandle(reader);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("session.json: "), std::string::npos) << written.error().text();
  EXPECT_EQ(readFile(file).value(), "first");
  EXPECT_EQ(entriesIn(folder.path()), 1) << "no temporary file left behind";
}

}  // namespace
}  // namespace mirtal
