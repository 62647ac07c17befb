#include "app/shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/scoped_env.h"
#include "fakes/shell_fixture.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::firstLine;
using testing::HeadlessShellTest;
using testing::kPage;

TEST_F(HeadlessShellTest, ServesThePageHandsOverLaterLaunchesAndQuitsThroughBeforeClose) {
  ShellOptions options;
  options.assets = kPage;
  options.singleInstanceId = "app.example.shelltest";
  options.methods = {{"Ping", [](const json& args) -> Result<JsonText> { return toJsonText("pong:" + args.dump()); }}};
  int closes = 0;
  options.onBeforeClose = [&] {
    record("beforeClose");
    return ++closes == 1;  // the first close is kept, as when the window only hides
  };
  options.onShutdown = [&] { record("shutdown"); };
  options.onSecondInstance = [&](std::vector<std::string> args, fs::path cwd) {
    record("second " + (args.empty() ? std::string() : args[0]) + " " + cwd.string());
  };

  std::jthread driver;
  std::optional<json> answer;
  int port = 0;
  options.onStartup = [&](ShellContext& ctx) {
    record("startup");
    driver = std::jthread([&] {
      const std::string address = firstLine(folder / "url");
      port = std::stoi(address.substr(address.rfind(':') + 1));
      httplib::Client client("127.0.0.1", port);
      auto traded = client.Get(address.substr(address.find('/', 7)));
      const std::string setCookie = traded ? traded->get_header_value("Set-Cookie") : "";
      auto res = client.Post("/bridge/call",
                             {{"Cookie", setCookie.substr(0, setCookie.find(';'))},
                              {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                             R"({"method":"Ping","args":[1]})", "application/json");
      if (res) answer = json::parse(res->body, nullptr, false);

      // A second launch returns at once, its arguments handed to this instance.
      auto second = runShell(options, {"--connect"});
      if (!second) record("second launch failed: " + second.error().text());

      ctx.quit();
      ctx.quit();
    });
  };

  auto ran = runShell(options, {});
  driver.join();
  ASSERT_TRUE(ran) << ran.error().text();

  EXPECT_EQ(answer, json({{"result", "pong:[1]"}}));
  const std::vector<std::string> expected = {"startup", "second --connect " + fs::current_path().string(),
                                             "beforeClose", "beforeClose", "shutdown"};
  EXPECT_EQ(hooks, expected);

  // Nothing is left serving once the shell has returned.
  httplib::Client after("127.0.0.1", port);
  after.set_connection_timeout(1);
  EXPECT_FALSE(after.Get("/"));
}

// A user who lost or spent the page's address starts the program again: that launch prints a
// new address, which the running client also announces as it did the first, and which opens
// the page once; the address before it opens nothing any more.
TEST_F(HeadlessShellTest, LaterLaunchGetsANewAddressThatOpensOnce) {
  ShellOptions options;
  options.assets = kPage;
  options.singleInstanceId = "app.example.shelltest";
  std::jthread driver;
  std::string first, printed, announced;
  std::optional<Status> later;
  options.onStartup = [&](ShellContext& ctx) {
    driver = std::jthread([&] {
      first = firstLine(folder / "url");
      ::testing::internal::CaptureStdout();
      later = runShell(options, {});
      printed = ::testing::internal::GetCapturedStdout();
      announced = firstLine(folder / "url");
      ctx.quit();
    });
  };
  std::vector<int> statuses;
  options.onShutdown = [&] {
    const int port = std::stoi(first.substr(first.rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);
    for (const auto& address : {announced, announced, first}) {
      auto res = client.Get(address.substr(address.find('/', 7)));
      statuses.push_back(res ? res->status : 0);
    }
  };

  auto ran = runShell(options, {});
  driver.join();
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(later && *later) << (later ? later->error().text() : "no later launch");
  EXPECT_NE(announced, first);
  EXPECT_EQ(announced.rfind(first.substr(0, first.find('?')), 0), 0u) << announced;
  // The later launch's last line is the address, as the first launch's only line is.
  ASSERT_TRUE(printed.ends_with("\n" + announced + "\n")) << printed;
  EXPECT_NE(printed.find("already running"), std::string::npos) << printed;
  EXPECT_EQ(statuses, (std::vector<int>{303, 403, 403}));
}

}  // namespace
}  // namespace mirtal
