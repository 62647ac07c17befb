#include <gtest/gtest.h>

#include "fakes/eventually.h"
#include "fakes/service_copy.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "unit/update/update_fixture.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<svcResponse> askUpdate(const testing::ServiceCopy& service, const fs::path& path) {
  svcRequest request = svcCommand("update");
  request.Path = path.string();
  return svcCall(180s, request, service.call());
}

// The real service, installed under /opt, takes the user's download only as a copy verified
// against the site's manifest, replaces its own executable, asks the service manager to start
// it again, and the new executable removes the old one at its start.
class ServiceUpdateTest : public testing::UpdateFixture {};

TEST_F(ServiceUpdateTest, TheServiceReplacesItselfWithAVerifiedCopyOnlyAndComesBackAsTheNewFile) {
  const std::string installed = *readFile(MIRTAL_PRODUCT_EXE);
  // Our own program with a mark after it: it runs as before and has a checksum of its own.
  const std::string build = installed + "\nbuild 25\n";
  std::string tampered = build;
  tampered[tampered.size() - 3] = '6';
  const Manifest manifest = publish(25, build);
  const nlohmann::json published = {{"version_code", 25},
                                    {"version_name", "0.7.0"},
                                    {"url", manifest.URL},
                                    {"sha256", manifest.SHA256},
                                    {"size", manifest.Size}};
  service->script(0, "GET", "/win/latest.json",
                  devservice::repeated(devservice::answer(200, published.dump()), 0));

  testing::TempFolder downloads, tools, program("/opt");
  ASSERT_TRUE(writeFileAtomic(downloads / "MirtalVPN-25.exe", build));
  ASSERT_TRUE(writeFileAtomic(downloads / "tampered.exe", tampered));
  // The service manager's timer that starts the service again, as a record of the request.
  ASSERT_TRUE(writeFileAtomic(tools / "systemd-run",
                              "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n",
                              fs::perms::owner_all));
  const char* path = std::getenv("PATH");
  testing::ServiceCopy copy(program.path(), {},
                            {{"MIRTAL_SITE_ORIGIN", service->origins()[0]},
                             {"MIRTAL_CA_FILE", service->caFile().string()},
                             {"PATH", tools.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(copy.hello(20s)) << copy.output();

  auto refused = askUpdate(copy, downloads / "tampered.exe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "update_checksum");
  EXPECT_EQ(readFile(copy.exe()), installed);

  auto applied = askUpdate(copy, downloads / "MirtalVPN-25.exe");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(readFile(copy.exe()), build);
  EXPECT_EQ(readFile(program / "mirtalvpn.old"), installed);
  for (const auto& entry : fs::directory_iterator(program.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("MirtalVPN-update-")) << entry.path();

  // A second later the service stops and asks for its start two seconds on.
  auto ended = copy.process().waitFor(30s);
  ASSERT_TRUE(ended) << copy.output();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tools / "calls"); }, 10s));
  EXPECT_EQ(
      readFile(tools / "calls"),
      "--on-active=2 --timer-property=AccuracySec=100ms -- systemctl start --no-block MirtalVPN.service\n");

  // The manager starts it: the new file runs and deletes the old one.
  auto restarted =
      Process::start({copy.exe(), {"--service"}, {{"MIRTAL_PIPE", copy.pipe().string()}}, {}, {}});
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_TRUE(copy.hello(20s));
  EXPECT_FALSE(fs::exists(program / "mirtalvpn.old"));
  restarted->terminate();
  EXPECT_TRUE(restarted->waitFor(20s));
}

}  // namespace
}  // namespace mirtal
