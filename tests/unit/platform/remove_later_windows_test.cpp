#include "platform/remove_later.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/eventually.h"
#include "fakes/temp_folder.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The removal goes through cmd.exe: a name that cmd would act on must stay a name.
TEST(RemoveFolderLater, RemovesTheFolderAfterTheDelayWhateverItsNameSays) {
  testing::TempFolder parent;
  fs::create_directory(parent / "keep");
  const fs::path doomed = parent.path() / fs::path(u8"x & rmdir keep & %OS% !OS! ^ (удалить)");
  fs::create_directories(doomed / "inner");
  std::ofstream(doomed / "inner" / "file") << "content";

  removeFolderLater(doomed, 1s);
  EXPECT_TRUE(fs::exists(doomed)) << "removed before the delay";
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(doomed); }, 60s));
  EXPECT_TRUE(fs::exists(parent / "keep")) << "part of the name ran as a command";
}

}  // namespace
}  // namespace mirtal
