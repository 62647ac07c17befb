#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace mirtal {
namespace {

const std::string kSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string manifestText(const std::string& code, const std::string& url, const std::string& sum) {
  return R"({"version_code":)" + code + R"(,"version_name":"0.7.0","url":")" + url + R"(","sha256":")" + sum +
         R"(","size":1234,"notes":"ignored"})";
}

TEST(Manifest, ReadsTheChecksumTrimmedAndLowerCasedAndRefusesAnythingButHttps) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"upper-case checksum with spaces",
       manifestText("25", "https://x/a.exe", "  \\t" + std::string(64, 'A') + " \\n"), ""},
      {"the running build's own code: valid, the caller compares",
       manifestText("24", "https://x/a.exe", kSum), ""},
      {"http", manifestText("25", "http://x/a.exe", kSum), "manifest_invalid"},
      {"scheme in capitals", manifestText("25", "HTTPS://x/a.exe", kSum), "manifest_invalid"},
      {"version 0", manifestText("0", "https://x/a.exe", kSum), "manifest_invalid"},
      {"negative version", manifestText("-3", "https://x/a.exe", kSum), "manifest_invalid"},
      {"63 characters", manifestText("25", "https://x/a.exe", kSum.substr(1)), "manifest_invalid"},
      {"no address", R"({"version_code":25,"sha256":")" + kSum + R"("})", "manifest_invalid"},
      {"a version as text", manifestText("\"25\"", "https://x/a.exe", kSum),
       "manifest_json: a key of the wrong type"},
      {"a version past int", manifestText("4294967296", "https://x/a.exe", kSum),
       "manifest_json: a key of the wrong type"},
      {"not an object", "[1,2]", "manifest_json: not a JSON object"},
      {"cut short", manifestText("25", "https://x/a.exe", kSum).substr(0, 30),
       "manifest_json: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto manifest = parseManifest(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(manifest) << c.name << ": " << manifest.error().text();
    } else {
      ASSERT_FALSE(manifest) << c.name;
      EXPECT_EQ(manifest.error().text(), c.error) << c.name;
    }
  }
  auto read = parseManifest(manifestText("25", "https://x/a.exe", " " + std::string(64, 'A') + " "));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->SHA256, std::string(64, 'a'));
  EXPECT_EQ(read->VersionCode, 25);
  EXPECT_EQ(read->VersionName, "0.7.0");
  EXPECT_EQ(read->Size, 1234);
}

}  // namespace
}  // namespace mirtal
