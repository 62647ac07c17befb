#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fakes/temp_folder.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, FailureLeavesWhatWasThereAndNoTemporaryFile) {
  testing::TempFolder folder;
  EXPECT_FALSE(writeFileAtomic(folder / "missing" / "record.json", "x"));

  // A folder standing at the path is not replaced.
  fs::create_directory(folder / "record.json");
  std::ofstream(folder / "record.json" / "inside") << "kept";
  EXPECT_FALSE(writeFileAtomic(folder / "record.json", "x"));
  EXPECT_EQ(readFile(folder / "record.json" / "inside").value(), "kept");
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"record.json"});
}

TEST(WriteFileAtomic, KeepingAnExistingFileCreatesOnlyAMissingOne) {
  testing::TempFolder folder;
  const fs::path file = folder / "token.key";
  ASSERT_TRUE(writeFileAtomic(file, "first", fs::perms::owner_read | fs::perms::owner_write, IfFileExists::keep));
  ASSERT_TRUE(writeFileAtomic(file, "second", fs::perms::owner_all, IfFileExists::keep));
  EXPECT_EQ(readFile(file).value(), "first");
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"token.key"});

  EXPECT_FALSE(writeFileAtomic(folder / "missing" / "token.key", "x", fs::perms::owner_read | fs::perms::owner_write,
                               IfFileExists::keep));
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"token.key"});
}

TEST(RemoveInterruptedWrites, TakesOnlyTheTemporaryFilesOfWritesInTheFolder) {
  testing::TempFolder folder;
  const std::string mark(kWriteInProgressMark);
  for (const std::string& name : std::vector<std::string>{
           "session.json", "session.json" + mark + "a1B2c3", ".values.json" + mark + "XyZ789",
           "notes" + mark + "short", "notes" + mark + "toolong1", "plain.writing"})
    std::ofstream(folder / name) << "x";
  fs::create_directory(folder / ("folder" + mark + "abcdef"));
  fs::create_directory(folder / "key");
  std::ofstream(folder / "key" / ("deeper" + mark + "abcdef")) << "x";

  removeInterruptedWrites(folder.path());
  EXPECT_EQ(namesIn(folder.path()),
            (std::vector<std::string>{"folder" + mark + "abcdef", "key", "notes" + mark + "short",
                                      "notes" + mark + "toolong1", "plain.writing", "session.json"}));
  EXPECT_TRUE(fs::exists(folder / "key" / ("deeper" + mark + "abcdef"))) << "only the folder itself";
  removeInterruptedWrites(folder / "missing");
}

}  // namespace
}  // namespace mirtal
