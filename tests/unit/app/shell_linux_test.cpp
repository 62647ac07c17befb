#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "app/shell.h"
#include "fakes/shell_fixture.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

using testing::firstLine;
using testing::HeadlessShellTest;
using testing::kPage;

TEST_F(HeadlessShellTest, AddressFileIsTheUsersAlone) {
  ShellOptions options;
  options.assets = kPage;
  options.singleInstanceId = "app.example.shelltest";
  options.onStartup = [](ShellContext& ctx) { ctx.quit(); };
  auto ran = runShell(options, {});
  ASSERT_TRUE(ran) << ran.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((folder / "url").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the address holds the one-time code";
}

// A window that cannot open never costs the user the client: it runs headless, prints the
// page's address and says why there is no window.
TEST_F(HeadlessShellTest, RunsHeadlessSayingWhyWhenTheWindowModuleCannotLoad) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // the module file's bytes; none: no file
  };
  const Case cases[] = {
      {"no module file", std::nullopt},
      {"a file that is no library", "not a library"},
  };
  env.set("MIRTAL_SHELL", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path module = folder / "window.so";
    fs::remove(module);
    if (c.content) std::ofstream(module) << *c.content;

    ShellOptions options;
    options.assets = kPage;
    options.singleInstanceId = "app.example.shelltest";
    options.windowModule = module;
    bool addressWritten = false;
    options.onStartup = [&](ShellContext& ctx) {
      addressWritten = !firstLine(folder / "url").empty();
      ctx.quit();
    };
    ::testing::internal::CaptureStderr();
    auto ran = runShell(options, {});
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_TRUE(addressWritten);
    EXPECT_NE(said.find("the window cannot open"), std::string::npos) << said;
    EXPECT_NE(said.find(module.string()), std::string::npos) << said;
    EXPECT_NE(said.find("running without a window"), std::string::npos) << said;
    fs::remove(folder / "url");
  }
}

}  // namespace
}  // namespace mirtal
