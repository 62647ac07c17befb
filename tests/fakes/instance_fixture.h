#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "platform/instance.h"

namespace mirtal::testing {

// Claims of the instance under a name of this test's own, with what the running instance
// received and what it answers later launches. Linux keeps the instance's lock and socket in
// the user's runtime folder, here a fresh one; Windows names its objects after the id.
class InstanceFixture : public ::testing::Test {
 protected:
  InstanceFixture() { runtimeEnv_.set("XDG_RUNTIME_DIR", runtimeFolder.path().string()); }

  Result<InstanceClaim> claim(const Launch& launch) {
    return claimInstance(id, launch, [this](Launch l) {
      std::lock_guard lock(mu);
      received.push_back(std::move(l));
      return answer;
    });
  }

  TempFolder runtimeFolder;
  const std::string id = "app.example.test-" + std::to_string(std::random_device()());
  std::mutex mu;
  std::vector<Launch> received;
  std::string answer;  // what the running instance tells later launches

 private:
  ScopedEnv runtimeEnv_;
};

}  // namespace mirtal::testing
