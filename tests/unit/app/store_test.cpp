#include "app/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_home.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  void writeRaw(const std::string& text) {
    std::ofstream(SessionStore(dataDir()).path()) << text;
  }
  std::string readRaw() { return *readFile(SessionStore(dataDir()).path()); }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(StoreTest, NothingOnDiskGivesAnEmptyRecordAndAnOwnerOnlyFolder) {
  fs::path dir = dataDir();
  EXPECT_EQ(dir, home.root() / "config" / "MirtalVPN");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(SessionStore(dir).load(), stored{});
}

TEST_F(StoreTest, SavedRecordIsCompactOrderedAndTheTokenIsNotInTheClear) {
  SessionStore store(dataDir());
  stored record{"secret-token", "nl-1", 8, 7, true, reportConnection{"nl-1", "", "tun", "2026-12-15T10:00:00Z"}};
  store.save(record);
  std::string raw = readRaw();
  EXPECT_EQ(raw.find("secret-token"), std::string::npos);
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  auto j = nlohmann::ordered_json::parse(raw);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "server_id", "last_notice", "read_notice", "hide_av",
                                            "last_connection"}));
  EXPECT_EQ(j["last_connection"].dump(), R"({"profile":"nl-1","mode":"tun","at":"2026-12-15T10:00:00Z"})");
  EXPECT_EQ(modeOf(store.path()), 0600u);
  EXPECT_EQ(store.load(), record);
}

TEST_F(StoreTest, RecordWithoutConnectionLeavesTheKeyOut) {
  SessionStore store(dataDir());
  store.save(stored{});
  EXPECT_EQ(readRaw(), R"({"token":"","server_id":"","last_notice":0,"read_notice":0,"hide_av":false})");
}

TEST_F(StoreTest, PlainTokenFromAnOlderFileIsUsedAndProtectedOnTheNextSave) {
  writeRaw(R"({"token":"plain-123","server_id":"de-2"})");
  SessionStore store(dataDir());
  stored record = store.load();
  EXPECT_EQ(record.Token, "plain-123");
  store.save(record);
  EXPECT_EQ(readRaw().find("plain-123"), std::string::npos);
  EXPECT_EQ(store.load().Token, "plain-123");
}

TEST_F(StoreTest, DamagedContentLeavesOnlyWhatCouldBeRead) {
  struct Case {
    const char* text;
    stored expected;
  };
  const Case cases[] = {
      {R"({"hide_av":true})", stored{.HideAV = true}},
      {R"({"token":5,"server_id":["x"],"last_notice":"9","read_notice":3,"extra":1})", stored{.ReadNotice = 3}},
      {R"({"token":"aesgcm1:AAAA","server_id":"a"})", stored{.ServerID = "a"}},
      {"{\"token\":\"abc\"", stored{}},
      {"[1,2]", stored{}},
      {"", stored{}},
  };
  for (const auto& c : cases) {
    writeRaw(c.text);
    EXPECT_EQ(SessionStore(dataDir()).load(), c.expected) << c.text;
  }
}

TEST_F(StoreTest, TokenFromAnotherUsersKeyIsNoToken) {
  SessionStore store(dataDir());
  store.save(stored{.Token = "t1"});
  fs::remove(home.root() / "data" / "mirtalvpn" / "token.key");
  EXPECT_EQ(store.load().Token, "");
}

TEST_F(StoreTest, SaveLeavesNoTemporaryFilesBehind) {
  SessionStore store(dataDir());
  for (int i = 0; i < 3; ++i) store.save(stored{.LastNotice = i});
  int files = 0;
  for (auto& e : fs::directory_iterator(dataDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace mirtal
