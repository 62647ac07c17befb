#include <gtest/gtest.h>

#include "unit/update/update_fixture.h"
#include "update/checksum.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

class UpdateDownloadLimitTest : public testing::UpdateFixture {};

// Linux only: the Windows suite's TLS front would relay the 300 MiB at a crawl.
TEST_F(UpdateDownloadLimitTest, AnExecutablePast300MiBIsCutAtTheLimitAndFailsItsChecksum) {
  const std::string oversized(static_cast<std::size_t>(kUpdateSizeLimit) + 4096, 'x');
  const Manifest manifest = publish(25, oversized);
  const fs::path part = home / "MirtalVPN-25.exe.part";
  ASSERT_TRUE(source->downloadFile(Context(), manifest.URL, part));
  EXPECT_EQ(fs::file_size(part), static_cast<std::uintmax_t>(kUpdateSizeLimit));
  EXPECT_NE(fileSHA256(part), manifest.SHA256);
}

}  // namespace
}  // namespace mirtal
