#include "service/execute.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes/temp_folder.h"
#include "platform/process.h"
#include "service/svcproto.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// The product's own executable, copied into a folder and started in the service role with
// its control socket in a private folder.
class ServiceRole : public ::testing::Test {
 protected:
  Process startCopyIn(const fs::path& folder) {
    exe_ = folder / "mirtalvpn";
    fs::copy_file(MIRTAL_PRODUCT_EXE, exe_);
    auto process = Process::start({exe_, {"--service"}, {{"MIRTAL_PIPE", pipe_.string()}}, {}, {}});
    if (!process) throw std::runtime_error(process.error().text());
    return std::move(*process);
  }

  Result<svcResponse> hello(std::chrono::milliseconds within) {
    svcRequest request;
    request.Cmd = "hello";
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto answer = svcCall(1s, request, {pipe_.string(), 1s});
      if (answer || std::chrono::steady_clock::now() > deadline) return answer;
      std::this_thread::sleep_for(20ms);
    }
  }

  TempFolder sockets_;
  fs::path pipe_ = sockets_ / "control.sock";
  fs::path exe_;
};

TEST_F(ServiceRole, OutsideTheProtectedFoldersExitsWithTwoAndNeverOpensTheEndpoint) {
  TempFolder downloads;
  Process service = startCopyIn(downloads.path());
  auto status = service.waitFor(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, kServiceExitUnprotected);
  EXPECT_FALSE(fs::exists(pipe_));
}

TEST_F(ServiceRole, InsideOptServesUntilTerminatedAndRemovesTheOldExecutable) {
  TempFolder program("/opt");
  std::ofstream(program / "mirtalvpn.old") << "previous build";
  Process service = startCopyIn(program.path());

  auto answer = hello(20s);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->Exe, exe_.string());
  EXPECT_EQ(answer->Code, MIRTAL_VERSION_CODE);
  EXPECT_FALSE(fs::exists(program / "mirtalvpn.old"));

  service.terminate();
  auto status = service.waitFor(20s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_FALSE(fs::exists(pipe_));
}

TEST(ServiceCoreDir, IsTheCoreFolderNextToTheExecutable) {
  EXPECT_EQ(serviceCoreDir("/opt/mirtalvpn/mirtalvpn"), fs::path("/opt/mirtalvpn/core"));
}

}  // namespace
}  // namespace mirtal
