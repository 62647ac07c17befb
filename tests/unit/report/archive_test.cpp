#include "report/archive.h"

#include <gtest/gtest.h>

#include "unit/report/zip_reader.h"

namespace mirtal {
namespace {

std::string binaryData(std::size_t size) {
  std::string data(size, '\0');
  unsigned state = 12345;
  for (char& c : data) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  return data;
}

TEST(WriteArchive, EveryMemberDeflatedUnderItsNameInOrder) {
  const std::vector<reportFile> members = {
      {"app.json", "{\n  \"phase\": \"idle\"\n}"},
      {"xray-service.log", ""},
      {"tasklist.txt", std::string(3 << 20, 'x')},
      {"binary.bin", binaryData(70'000)},
  };
  auto archive = writeArchive(members);
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_LT(archive->size(), std::size_t{200'000}) << "the repetitive member is compressed";
  auto read = testing::readZip(*archive);
  ASSERT_EQ(read.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(read[i].name, members[i].name);
    EXPECT_TRUE(read[i].data == members[i].data);
    EXPECT_EQ(read[i].method, 8);
    EXPECT_EQ(read[i].flags, 0);
    EXPECT_EQ(read[i].extraLength, 0);
  }
}

TEST(WriteArchive, NoMembersIsAnEmptyArchiveAndANamelessMemberIsRefused) {
  auto empty = writeArchive({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 22u);
  EXPECT_TRUE(testing::readZip(*empty).empty());

  const std::vector<reportFile> nameless = {{"", "data"}};
  EXPECT_FALSE(writeArchive(nameless));
}

}  // namespace
}  // namespace mirtal
