#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devservice/fake_service.h"
#include "fakes/temp_folder.h"
#include "platform/sha256.h"
#include "update/download.h"
#include "util/text.h"

namespace mirtal::testing {

inline std::string sha256Hex(std::string_view bytes) { return lowerHex(sha256(bytes)); }

// The fake service's first HTTPS origin as the web site, an update folder of its own, and the
// running build's version code 24.
class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devservice::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    source = std::make_unique<UpdateSource>(
        UpdateSourceSettings{.siteOrigin = service->origins()[0], .caFile = service->caFile()});
  }

  // A manifest for the build whose executable is `served`, published on the site; the
  // executable is served at its address `times` times (0: always) as `actually` when given.
  Manifest publish(int code, const std::string& served, std::optional<std::string> actually = std::nullopt,
                   int times = 0) {
    const std::string path = "/files/MirtalVPN-" + std::to_string(code) + ".exe";
    service->script(
        0, "GET", path,
        devservice::repeated(devservice::answer(200, actually.value_or(served), "application/octet-stream"),
                             times));
    return Manifest{code, "0.7." + std::to_string(code), service->origins()[0] + path, sha256Hex(served),
                    static_cast<std::int64_t>(served.size())};
  }

  std::size_t requestsFor(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == path;
    return n;
  }

  // Records the waits between attempts instead of waiting.
  AttemptWait recordWaits() {
    return [this](const Context&, std::chrono::milliseconds time) {
      waits.push_back(time);
      return true;
    };
  }

  std::unique_ptr<devservice::FakeService> service;
  std::unique_ptr<UpdateSource> source;
  TempFolder home;
  PendingStore store{home.path() / "update", 24};
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace mirtal::testing
