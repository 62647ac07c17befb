#include "util/files.h"

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"
#include "platform/file_io.h"

namespace mirtal {
namespace {

TEST(ReadFile, GivesTheWholeFileAndFailsOnAFolderOrNothing) {
  testing::TempFolder folder;
  ASSERT_TRUE(writeFileAtomic(folder / "a", "first\nsecond"));
  EXPECT_EQ(readFile(folder / "a").value(), "first\nsecond");
  EXPECT_FALSE(readFile(folder.path()));
  EXPECT_FALSE(readFile(folder / "missing"));
}

TEST(ReadFileTail, GivesTheLastBytesOnly) {
  testing::TempFolder folder;
  const auto log = folder / "core.log";
  ASSERT_TRUE(writeFileAtomic(log, "first line\nsecond line\n"));
  struct Case {
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {{0, ""}, {5, "line\n"}, {23, "first line\nsecond line\n"}, {1'000, "first line\nsecond line\n"}};
  for (const auto& c : cases) EXPECT_EQ(readFileTail(log, c.n).value(), c.expected) << c.n;

  ASSERT_TRUE(writeFileAtomic(log, ""));
  EXPECT_EQ(readFileTail(log, 10).value(), "");
  EXPECT_FALSE(readFileTail(folder / "missing.log", 10));
}

}  // namespace
}  // namespace mirtal
