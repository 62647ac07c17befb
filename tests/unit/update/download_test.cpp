#include <gtest/gtest.h>

#include "unit/update/update_fixture.h"
#include "update/checksum.h"
#include "util/files.h"
#include "util/version.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateSourceTest : public testing::UpdateFixture {};
class UpdateDownloadTest : public testing::UpdateFixture {};

TEST_F(UpdateSourceTest, TheManifestIsAskedForUncachedAndReadWhole) {
  service->script(
      0, "GET", "/win/latest.json",
      devservice::answer(200, R"({"version_code":25,"version_name":"0.7.0","url":"https://x/a.exe",)"
                              R"("sha256":" )" +
                                  std::string(64, 'F') + R"( ","size":9})"));
  auto manifest = source->fetchManifest(Context());
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->VersionCode, 25);
  EXPECT_EQ(manifest->SHA256, std::string(64, 'f'));
  const auto request = service->requests().back();
  EXPECT_TRUE(request.target.starts_with("/win/latest.json?t=")) << request.target;
  EXPECT_GT(std::stoll(request.target.substr(19)), 1'700'000'000);
  EXPECT_EQ(request.header("User-Agent"), std::string("MirtalVPN-Windows/") + versionName());
}

TEST_F(UpdateSourceTest, ManifestFailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    devservice::Scripted answer;
    const char* error;
  } cases[] = {
      {"not found", devservice::answer(404, "{}"), "manifest_http_404"},
      {"unavailable", devservice::answer(503, ""), "manifest_http_503"},
      {"past 64 KiB", devservice::answer(200, std::string(70'000, ' ') + "{}"),
       "manifest_json: not a JSON object"},
      {"invalid", devservice::answer(200, R"({"version_code":0})"), "manifest_invalid"},
  };
  for (const auto& c : cases) {
    service->script(0, "GET", "/win/latest.json", c.answer);
    auto manifest = source->fetchManifest(Context());
    ASSERT_FALSE(manifest) << c.name;
    EXPECT_EQ(manifest.error().text(), c.error) << c.name;
  }
}

TEST_F(UpdateSourceTest, NothingTravelsInTheClear) {
  UpdateSource plain({.siteOrigin = "http://127.0.0.1:1", .caFile = {}});
  EXPECT_EQ(plain.fetchManifest(Context()).error().text(), "manifest_insecure: http://127.0.0.1:1");
  EXPECT_EQ(source->downloadFile(Context(), "http://127.0.0.1:1/a.exe", home / "a").error().text(),
            "update_insecure: http://127.0.0.1:1/a.exe");
  EXPECT_FALSE(fs::exists(home / "a"));
}

TEST_F(UpdateDownloadTest, AVerifiedDownloadIsMovedIntoPlaceAndRecorded) {
  const std::string build(100'000, 'b');
  const Manifest manifest = publish(25, build);
  auto record = downloadUpdate(Context(), *source, store, manifest, recordWaits());
  ASSERT_TRUE(record) << record.error().text();
  const fs::path exe = store.folder() / "MirtalVPN-25.exe";
  EXPECT_EQ(*record, (pendingUpdate{25, "0.7.25", exe.string(), manifest.SHA256}));
  EXPECT_EQ(readFile(exe), build);
  EXPECT_FALSE(fs::exists(store.folder() / "MirtalVPN-25.exe.part"));
  EXPECT_EQ(store.loadPending(), record);
  EXPECT_TRUE(waits.empty());
}

TEST_F(UpdateDownloadTest, ThreeFailedAttemptsWaitTwentyThenFortySecondsAndGiveTheLastError) {
  service->script(0, "GET", "/files/x.exe", devservice::repeated(devservice::answer(503, "busy"), 0));
  Manifest manifest{25, "0.7.25", service->origins()[0] + "/files/x.exe", std::string(64, 'a'), 4};
  auto record = downloadUpdate(Context(), *source, store, manifest, recordWaits());
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), "update_http_503");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{20s, 40s}));
  EXPECT_EQ(requestsFor("/files/x.exe"), 3u);
  EXPECT_FALSE(fs::exists(store.pendingPath()));
}

TEST_F(UpdateDownloadTest, ATamperedDownloadIsDeletedAndNeverRecorded) {
  std::string tampered(5000, 'b');
  tampered[4321] = 'c';
  const Manifest manifest = publish(25, std::string(5000, 'b'), tampered);
  auto record = downloadUpdate(Context(), *source, store, manifest, recordWaits());
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), "update_checksum");
  EXPECT_EQ(requestsFor("/files/MirtalVPN-25.exe"), 3u);
  EXPECT_TRUE(fs::is_empty(store.folder())) << "no executable, no .part, no record";
}

TEST_F(UpdateDownloadTest, AnAttemptThatFailsIsFollowedByOneThatWorks) {
  service->script(0, "GET", "/files/MirtalVPN-25.exe", devservice::answer(500, ""));
  const Manifest manifest = publish(25, "good");
  auto record = downloadUpdate(Context(), *source, store, manifest, recordWaits());
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{20s}));
}

TEST_F(UpdateDownloadTest, APendingBuildIsReusedForTheSameOrAnOlderOfferAndReplacedForANewerOne) {
  const auto first = downloadUpdate(Context(), *source, store, publish(25, "build 25"), recordWaits());
  ASSERT_TRUE(first) << first.error().text();
  for (int offered : {25, 24}) {
    service->clearRequests();
    Manifest manifest = publish(offered, "build " + std::to_string(offered));
    auto record = downloadUpdate(Context(), *source, store, manifest, recordWaits());
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->VersionCode, 25) << offered;
    EXPECT_TRUE(service->requests().empty()) << offered;
  }
  auto record = downloadUpdate(Context(), *source, store, publish(26, "build 26"), recordWaits());
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->VersionCode, 26);
  EXPECT_EQ(store.loadPending(), record);
}

TEST_F(UpdateDownloadTest, AnEndedContextStopsTheWaitBetweenAttempts) {
  service->script(0, "GET", "/files/x.exe", devservice::repeated(devservice::answer(503, ""), 0));
  Manifest manifest{25, "0.7.25", service->origins()[0] + "/files/x.exe", std::string(64, 'a'), 4};
  const Context ctx = Context().withCancel();
  auto record =
      downloadUpdate(ctx, *source, store, manifest, [&](const Context& c, std::chrono::milliseconds) {
        ctx.cancel();
        return c.sleepFor(1h);
      });
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), "canceled");
  EXPECT_EQ(requestsFor("/files/x.exe"), 1u);
}

}  // namespace
}  // namespace mirtal
