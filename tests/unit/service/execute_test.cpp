#include "service/execute.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes/service_copy.h"
#include "fakes/temp_folder.h"
#include "util/version.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceCopy;
using testing::TempFolder;

TEST(ServiceRole, OutsideTheProtectedFoldersExitsWithTwoAndNeverOpensTheEndpoint) {
  TempFolder downloads;
  ServiceCopy service(downloads.path());
  auto status = service.process().waitFor(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, kServiceExitUnprotected);
  EXPECT_NE(service.output().find("refusing to run from " + service.exe().string()), std::string::npos)
      << service.output();
  EXPECT_FALSE(fs::exists(service.pipe()));
}

TEST(ServiceRole, InsideOptServesUntilTerminatedAndRemovesTheOldExecutable) {
  TempFolder program("/opt");
  std::ofstream(program / "mirtalvpn.old") << "previous build";
  ServiceCopy service(program.path());

  auto answer = service.hello(20s);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->Exe, service.exe().string());
  EXPECT_EQ(answer->Code, versionCode());
  EXPECT_FALSE(fs::exists(program / "mirtalvpn.old"));

  service.process().terminate();
  auto status = service.process().waitFor(20s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_FALSE(fs::exists(service.pipe()));
}

TEST(ServiceRole, AnEndpointItCannotCreateEndsWithOne) {
  TempFolder program("/opt"), shared;
  // Anyone could swap a socket in a folder everyone can write: the service will not use one.
  fs::permissions(shared.path(), fs::perms::all);
  ServiceCopy service(program.path(), shared / "control.sock");
  auto status = service.process().waitFor(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, kServiceExitNoEndpoint);
  EXPECT_NE(service.output().find("cannot open the control endpoint: "), std::string::npos) << service.output();
  EXPECT_FALSE(fs::exists(service.pipe()));
}

TEST(ServiceCoreDir, IsTheCoreFolderNextToTheExecutable) {
  EXPECT_EQ(serviceCoreDir("/opt/mirtalvpn/mirtalvpn"), fs::path("/opt/mirtalvpn/core"));
}

}  // namespace
}  // namespace mirtal
