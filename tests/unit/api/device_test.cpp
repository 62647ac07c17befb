#include "api/device.h"

#include <gtest/gtest.h>

#include "api/settings.h"
#include "util/error.h"

namespace mirtal {
namespace {

TEST(Device, HWIDIsStableLowerHexFromTheMachineIdOrTheHostName) {
  std::string fromMachine = deviceHWID("4C4C4544-0042-3510-8052-B4C04F4B4E32", "PC-1");
  EXPECT_EQ(fromMachine.size(), 32u);
  EXPECT_EQ(fromMachine.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fromMachine, deviceHWID("4c4c4544-0042-3510-8052-b4c04f4b4e32", "OTHER"));

  std::string fromHost = deviceHWID(std::nullopt, "PC-1");
  EXPECT_NE(fromHost, fromMachine);
  EXPECT_EQ(fromHost, deviceHWID("", "pc-1"));
  EXPECT_EQ(fromHost, deviceHWID(std::nullopt, "PC-1"));
  EXPECT_NE(fromHost, deviceHWID(std::nullopt, "PC-2"));
  EXPECT_EQ(deviceHWID(std::nullopt, "").size(), 32u);
}

TEST(Device, NameNamesTheHost) {
  EXPECT_EQ(deviceName("PC-1"), "Windows \u00b7 PC-1");
  EXPECT_EQ(deviceName(""), "Windows");
}

TEST(Device, ErrorCodeOfAPlainErrorIsItsTrimmedText) {
  EXPECT_EQ(errorCode(Error(" device_limit ")), "device_limit");
  EXPECT_EQ(errorCode(Error::api("http_502", 502)), "http_502");
}

const char* fakeEnvironment(const char* name) {
  std::string_view n = name;
  if (n == "MIRTAL_API_ORIGINS") return " https://127.0.0.1:8443/ ,, https://127.0.0.1:8444";
  if (n == "MIRTAL_SITE_ORIGIN") return "http://127.0.0.1:8480/";
  if (n == "MIRTAL_CA_FILE") return "/tmp/ca.pem";
  return nullptr;
}

const char* emptyEnvironment(const char* name) {
  return std::string_view(name) == "MIRTAL_API_ORIGINS" ? " , " : nullptr;
}

TEST(APISettings, DevelopmentVariablesReplaceTheBuiltInValues) {
  APISettings s = applyEnvironment(builtInAPISettings(), fakeEnvironment);
  EXPECT_EQ(s.origins, (std::vector<std::string>{"https://127.0.0.1:8443", "https://127.0.0.1:8444"}));
  EXPECT_EQ(s.siteOrigin, "http://127.0.0.1:8480");
  EXPECT_EQ(s.caFile, "/tmp/ca.pem");
  EXPECT_EQ(s.supportLink, builtInAPISettings().supportLink);

  APISettings unchanged = applyEnvironment(builtInAPISettings(), emptyEnvironment);
  EXPECT_EQ(unchanged.origins, builtInAPISettings().origins);
  EXPECT_EQ(unchanged.origins.size(), 2u);
  EXPECT_TRUE(unchanged.caFile.empty());
}

TEST(APISettings, TheSitesHostIsWhatThePageNames) {
  EXPECT_EQ(siteHost(builtInAPISettings()), "mirtalvpn.com");
  EXPECT_EQ(siteHost(applyEnvironment(builtInAPISettings(), fakeEnvironment)), "127.0.0.1:8480");
  APISettings elsewhere = builtInAPISettings();
  elsewhere.siteOrigin = "https://example.org/path";
  EXPECT_EQ(siteHost(elsewhere), "example.org");
}

}  // namespace
}  // namespace mirtal
