#include "state/hub.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/temp_home.h"
#include "platform/folders.h"
#include "util/jsonread.h"

namespace mirtal {
namespace {

using nlohmann::json;

class StateHubTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  StateHub hub{SessionStore(dataDir()), "1.2.3"};
};

// Many threads change and emit at once: whatever order they run in, the page ends on the
// final state, never on an older snapshot that was sent late.
TEST_F(StateHubTest, ThePageEndsOnTheFinalStateWhateverTheThreadsDo) {
  std::vector<long long> received;
  hub.setPublisher([&](const JsonText& snapshot) {
    received.push_back(readJson(snapshot.text).value_or(json())["unread"].get<long long>());
  });
  constexpr int kThreads = 8, kChanges = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kChanges; ++i) {
          hub.update([](State& state, stored&) { ++state.Unread; });
          hub.emit();
        }
      });
  }
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kChanges));
  EXPECT_EQ(received.back(), kThreads * kChanges);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << "a snapshot overtook a newer one";
}

TEST_F(StateHubTest, SavesTheRecordWithTheChangeAndShowsWhatItHolds) {
  SessionStore(dataDir()).save(
      stored{.ServerID = "nl-1", .LastConnection = reportConnection{"p", "", "tun", "t"}});
  hub.load();
  State loaded = hub.snapshot();
  EXPECT_EQ(loaded.ServerID, "nl-1");
  EXPECT_TRUE(loaded.HasConnected);
  EXPECT_EQ(loaded.Version, "1.2.3");

  hub.updateAndSave([](State&, stored& record) { record.ReadNotice = 7; });
  EXPECT_EQ(SessionStore(dataDir()).load().ReadNotice, 7);
  hub.emit();  // no publisher yet: nothing to send to

  json shown;
  hub.setPublisher([&](const JsonText& snapshot) { shown = readJson(snapshot.text).value_or(json()); });
  EXPECT_EQ(hub.setError(Error::api("device_limit", 403)), "device_limit");
  EXPECT_EQ(shown["error"], "device_limit");
}

}  // namespace
}  // namespace mirtal
