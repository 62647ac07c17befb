#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "state/store.h"
#include "fakes/headless_client.h"
#include "fakes/temp_home.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The client says once, on its standard error, that a damaged file cost the user the sign-in,
// and starts all the same.
TEST(ClientProcess, DamagedLocalFilesAreReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempHome&)> damage;
    std::string report;
  };
  const Case cases[] = {
      {"a damaged token key",
       [](const testing::TempHome& home) {
         SessionStore(dataDir()).save(stored{.Token = "t1"});
         fs::resize_file(home.root() / "data" / "mirtalvpn" / "token.key", 5);
       },
       "mirtalvpn: the saved sign-in cannot be opened"},
      {"a folder in place of the record",
       [](const testing::TempHome&) { fs::create_directories(dataDir() / "session.json" / "inside"); },
       "session.json was not a file and has been moved aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    testing::ClientEnvironment environment(home);
    c.damage(home);
    {
      testing::HeadlessClient client(environment);
      ASSERT_TRUE(client.waitReady(60s));
      auto ended = client.stop();
      ASSERT_TRUE(ended && ended->success()) << (ended ? ended->text() : "still running");
    }
    const std::string output = readFile(environment.output).value_or("");
    EXPECT_EQ(occurrences(output, c.report), 1) << output;
  }
}

}  // namespace
}  // namespace mirtal
