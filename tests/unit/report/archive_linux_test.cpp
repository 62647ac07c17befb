#include "report/archive.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_folder.h"
#include "platform/process.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// Tools that never saw our writer read its archive: Python's zipfile and, where installed,
// Info-ZIP's unzip.
TEST(WriteArchive, ReadByIndependentZipTools) {
  const std::vector<reportFile> members = {
      {"app.json", "{}"}, {"xray-app.log", ""}, {"ipconfig.txt", std::string(2 << 20, 'a') + "end\n"}};
  auto archive = writeArchive(members);
  ASSERT_TRUE(archive);
  testing::TempFolder folder;
  const auto file = folder / "report.zip";
  std::ofstream(file, std::ios::binary) << *archive;

  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.file_size, len(z.read(i)), i.date_time)\n";
  auto python = runCommand({"python3", {"-c", script, file.string()}, {}, {}, {}}, Context().withTimeout(60s));
  ASSERT_TRUE(python) << python.error().text();
  EXPECT_TRUE(python->status.success()) << python->output;
  EXPECT_EQ(python->output,
            "app.json 8 2 2 (1980, 1, 1, 0, 0, 0)\n"
            "xray-app.log 8 0 0 (1980, 1, 1, 0, 0, 0)\n"
            "ipconfig.txt 8 2097156 2097156 (1980, 1, 1, 0, 0, 0)\n");

  if (!std::filesystem::exists("/usr/bin/unzip")) GTEST_SKIP() << "unzip is not installed; zipfile read it whole";
  auto unzip = runCommand({"/usr/bin/unzip", {"-t", file.string()}, {}, {}, {}}, Context().withTimeout(60s));
  ASSERT_TRUE(unzip) << unzip.error().text();
  EXPECT_TRUE(unzip->status.success()) << unzip->output;
  EXPECT_NE(unzip->output.find("No errors detected"), std::string::npos) << unzip->output;
}

}  // namespace
}  // namespace mirtal
