#include "platform/elevate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fakes/temp_folder.h"
#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

TEST(RunElevated, StartsTheProgramWithItsArgumentsAndWaitsForIt) {
  std::printf(
      "note: Wine has no UAC: \"runas\" starts the program without a prompt, so a declined prompt "
      "(ERROR_CANCELLED, false at once) cannot be shown here\n");
  testing::TempFolder folder;
  const auto said = folder / "said";
  const std::string argument = "a \"quoted\" argument, ending in a backslash\\";
  ASSERT_TRUE(runElevated(MIRTAL_TEST_CHILD, {"write", utf8FromPath(said), argument}, 60s));
  std::stringstream text;
  text << std::ifstream(said, std::ios::binary).rdbuf();
  EXPECT_EQ(text.str(), argument) << "it had not ended, or its arguments were changed";

  EXPECT_FALSE(runElevated(folder / "missing.exe", {}, 1s));
}

}  // namespace
}  // namespace mirtal
