#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "api/api.h"
#include "devservice/fake_service.h"

namespace mirtal {

// A fake service with two HTTPS origins and an API client that trusts its CA.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devservice::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    api = std::make_unique<API>(settings(), DeviceIdentity{"0123456789abcdef0123456789abcdef", "Windows · TEST-PC"});
  }

  APISettings settings() const {
    APISettings s;
    s.origins = service->origins();
    s.siteOrigin = service->siteOrigin();
    s.caFile = service->caFile();
    return s;
  }

  std::vector<devservice::RecordedRequest> requestsOn(std::size_t origin) const {
    std::vector<devservice::RecordedRequest> out;
    for (auto& r : service->requests())
      if (r.origin == origin) out.push_back(r);
    return out;
  }

  devservice::RecordedRequest lastRequest() const {
    auto all = service->requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? devservice::RecordedRequest{} : all.back();
  }

  std::unique_ptr<devservice::FakeService> service;
  std::unique_ptr<API> api;
};

}  // namespace mirtal
