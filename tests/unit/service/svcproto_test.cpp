#include "service/svcproto.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fakes/line_service.h"
#include "fakes/temp_folder.h"
#include "fakes/test_pipe.h"
#include "platform/pipe.h"
#include "util/version.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// A configuration of levels arrays inside one another.
std::string nestedConfig(int levels) {
  auto count = static_cast<std::size_t>(levels);
  return std::string(count, '[') + std::string(count, ']');
}

TEST(SvcProto, RequestLeavesOutEmptyFieldsAndEmbedsConfigAsJson) {
  svcRequest hello;
  hello.Cmd = "hello";
  EXPECT_EQ(encodeRequest(hello).value(), R"({"cmd":"hello"})");

  svcRequest start;
  start.Cmd = "start";
  start.Config = "{\n  \"log\": {}\n}";
  start.SocksPort = 10808;
  EXPECT_EQ(encodeRequest(start).value(), R"({"cmd":"start","config":{"log":{}},"socks_port":10808})");

  svcRequest unload;
  unload.Cmd = "unload";
  unload.Names = {"zapret", "Happ"};
  unload.Path = "C:\\update.exe";
  EXPECT_EQ(encodeRequest(unload).value(),
            R"({"cmd":"unload","names":["zapret","Happ"],"path":"C:\\update.exe"})");

  start.Config = "{not json";
  EXPECT_EQ(encodeRequest(start).error().text(), "bad_config");

  // The request object is one level of its own: the client sends nothing the service refuses.
  start.Config = nestedConfig(kMaxRequestDepth - 1);
  EXPECT_TRUE(decodeRequest(encodeRequest(start).value()));
  start.Config = nestedConfig(kMaxRequestDepth);
  EXPECT_EQ(encodeRequest(start).error().text(), "bad_config");
}

TEST(SvcProto, ResponseLeavesOutEmptyFieldsAndReadsThemBack) {
  svcResponse failed;
  failed.Error = "bad_config";
  EXPECT_EQ(encodeResponse(failed), R"({"ok":false,"error":"bad_config"})");
  svcResponse ok;
  ok.OK = true;
  EXPECT_EQ(encodeResponse(ok), R"({"ok":true})");

  svcResponse full{.OK = true,
                   .Error = "core_failed: x",
                   .Version = "0.6.12",
                   .Code = 24,
                   .Exe = "/opt/mirtalvpn/mirtalvpn",
                   .Running = true,
                   .Log = "line\n",
                   .Killed = {"Happ.exe"},
                   .Failed = {"zapret"}};
  EXPECT_EQ(decodeResponse(encodeResponse(full)), full);

  // Any key order, unknown keys ignored, null read as empty.
  auto reordered = decodeResponse(R"({"running":true,"extra":[1],"error":null,"ok":true})");
  ASSERT_TRUE(reordered);
  EXPECT_TRUE(reordered->OK);
  EXPECT_TRUE(reordered->Running);
  EXPECT_EQ(reordered->Error, "");
}

TEST(SvcProto, RequestParserTable) {
  struct Case {
    std::string line;
    std::optional<svcRequest> expected;
  };
  std::string huge(4'000'000, 'a');
  std::string deepest = nestedConfig(kMaxRequestDepth - 1);
  const std::vector<Case> cases = {
      {R"({"cmd":"hello"})",
       svcRequest{.Cmd = "hello", .Config = {}, .SocksPort = 0, .Names = {}, .Path = {}}},
      {R"({"cmd":"start","config":{"b":1,"a":[true]},"socks_port":1080})",
       svcRequest{
           .Cmd = "start", .Config = R"({"a":[true],"b":1})", .SocksPort = 1080, .Names = {}, .Path = {}}},
      {R"({"cmd":"start","config":null})",
       svcRequest{.Cmd = "start", .Config = "null", .SocksPort = 0, .Names = {}, .Path = {}}},
      {R"({"cmd":"unload","names":["zapret",null],"path":null,"other":{}})",
       svcRequest{.Cmd = "unload", .Config = {}, .SocksPort = 0, .Names = {"zapret", ""}, .Path = {}}},
      {R"({})", svcRequest{}},
      {"{\"cmd\":\"" + huge + "\"}",
       svcRequest{.Cmd = huge, .Config = {}, .SocksPort = 0, .Names = {}, .Path = {}}},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {R"("hello")", std::nullopt},
      {R"({"cmd":"hello")", std::nullopt},
      {R"({"cmd":"hello"} trailing)", std::nullopt},
      {R"({"cmd":5})", std::nullopt},
      {R"({"cmd":"start","socks_port":"1080"})", std::nullopt},
      {R"({"cmd":"start","socks_port":1080.5})", std::nullopt},
      {R"({"cmd":"start","socks_port":99999999999})", std::nullopt},
      {R"({"cmd":"unload","names":"zapret"})", std::nullopt},
      {R"({"cmd":"unload","names":[1]})", std::nullopt},
      {R"({"cmd":"update","path":["a"]})", std::nullopt},
      {"{\"cmd\":\"\xff\"}", std::nullopt},
      {"{\"cmd\":\"start\",\"config\":" + deepest + "}",
       svcRequest{.Cmd = "start", .Config = deepest, .SocksPort = 0, .Names = {}, .Path = {}}},
      {"{\"cmd\":\"start\",\"config\":" + nestedConfig(kMaxRequestDepth) + "}", std::nullopt},
      {"{\"cmd\":\"start\",\"config\":" + nestedConfig(1'000'000) + "}", std::nullopt},
      {"{\"cmd\":\"" + huge, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(decodeRequest(c.line), c.expected);
  }
}

// A stand-in on a private endpoint whose every connection gets the same treatment.
class ScriptedServer {
 public:
  explicit ScriptedServer(testing::PipeStandIn::Handler reply) : standIn_(pipe_, std::move(reply)) {}
  SvcCallOptions options() const { return {.pipe = pipe_, .connectLimit = 200ms}; }

 private:
  std::string pipe_ = testing::testPipeName("svcproto");
  testing::PipeStandIn standIn_;
};

std::function<void(PipeConnection&)> answer(std::string bytes) {
  return [bytes](PipeConnection& c) {
    char buffer[256];
    (void)c.readSome(buffer, sizeof buffer);
    (void)c.writeAll(bytes);
  };
}

svcRequest command(std::string cmd) {
  svcRequest r;
  r.Cmd = std::move(cmd);
  return r;
}

TEST(SvcCall, ReportsOneCodePerWayOfFailing) {
  auto missing = svcCall(1s, command("hello"), {.pipe = testing::testPipeName("none"), .connectLimit = 100ms});
  EXPECT_EQ(missing.error().text(), "service_missing");

  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not json\n", "service_bad_reply"},
      {"\n", "service_bad_reply"},
      {"[1]\n", "service_bad_reply"},
      {"{\"ok\":\"yes\"}\n", "service_bad_reply"},
      {"{\"ok\":false}\n", "service_failed"},
      {"{\"ok\":false,\"error\":\"unknown_command\"}\n", "unknown_command"},
      {"", "service_timeout"},  // closed without an answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server(answer(c.reply));
    auto result = svcCall(1s, command("hello"), server.options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.expected);
  }
}

TEST(SvcCall, SilentServiceTimesOutWithinTheLimit) {
  std::atomic<bool> done = false;
  ScriptedServer server([&](PipeConnection& c) {
    char buffer[256];
    c.setDeadline(PipeConnection::Clock::now() + 2s);
    while (!done) (void)c.readSome(buffer, sizeof buffer);  // holds the connection open, answers nothing
  });
  auto started = std::chrono::steady_clock::now();
  auto result = svcCall(100ms, command("status"), server.options());
  done = true;
  EXPECT_EQ(result.error().text(), "service_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(SvcCall, ReadsAnswersOfAnyLengthAndWithoutLineFeed) {
  std::string log(300'000, 'x');
  ScriptedServer server(answer(R"({"ok":true,"log":")" + log + "\"}"));
  auto result = svcCall(1s, command("log"), server.options());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->Log, log);
}

TEST(SvcCall, StatusWithOnlyOkMeansNotRunningAndNoError) {
  ScriptedServer server(answer("{\"ok\":true}\n"));
  auto result = svcCall(1s, command("status"), server.options());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->Running);
  EXPECT_EQ(result->Error, "");
}

TEST(ServiceMatches, NeedsThisBuildAtTheExpectedPath) {
  struct Case {
    std::string hello;
    bool expected;
  };
  const std::string code = std::to_string(versionCode());
  const std::vector<Case> cases = {
      {R"({"ok":true,"version":"0.6.12","code":)" + code + R"(,"exe":"/OPT/MirtalVPN/mirtalvpn"})", true},
      {R"({"ok":true,"version":"9.9.9","code":)" + code + R"(,"exe":"/opt/mirtalvpn/mirtalvpn"})", true},
      {R"({"ok":true,"version":"0.6.12","code":23,"exe":"/opt/mirtalvpn/mirtalvpn"})", false},
      {R"({"ok":true,"version":"0.6.12","code":)" + code + R"(,"exe":"/tmp/mirtalvpn"})", false},
      {R"({"ok":false,"error":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    ScriptedServer server(answer(c.hello + "\n"));
    EXPECT_EQ(serviceMatches("/opt/mirtalvpn/mirtalvpn", server.options()), c.expected);
  }
  EXPECT_FALSE(serviceMatches("/opt/mirtalvpn/mirtalvpn", {.pipe = testing::testPipeName("none"), .connectLimit = 100ms}));
}

}  // namespace
}  // namespace mirtal
