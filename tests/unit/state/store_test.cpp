#include "state/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "fakes/temp_home.h"
#include "platform/file_io.h"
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
  std::vector<std::string> problems;
  SessionStore reportingStore() {
    return SessionStore(dataDir(), [this](const std::string& problem) { problems.push_back(problem); });
  }
  fs::path keyFile() const { return home.root() / "data" / "mirtalvpn" / "token.key"; }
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

// What can be read of a damaged record is kept; a record that cannot be read at all is kept
// aside byte for byte rather than overwritten by the next save.
TEST_F(StoreTest, DamagedContentLeavesOnlyWhatCouldBeRead) {
  struct Case {
    const char* text;
    stored expected;
    bool setAside;
  };
  const Case cases[] = {
      {R"({"hide_av":true})", stored{.HideAV = true}, false},
      {R"({"token":5,"server_id":["x"],"last_notice":"9","read_notice":3,"extra":1})", stored{.ReadNotice = 3}, false},
      {R"({"token":"aesgcm1:AAAA","server_id":"a"})", stored{.ServerID = "a"}, false},
      {"{\"token\":\"abc\"", stored{}, true},
      {"[1,2]", stored{}, true},
      {"", stored{}, true},
      {"{\"server_id\":\"\xff\"}", stored{}, true},
  };
  const std::string aside = SessionStore(dataDir()).path().string() + ".damaged";
  for (const auto& c : cases) {
    fs::remove(aside);
    problems.clear();
    writeRaw(c.text);
    EXPECT_EQ(reportingStore().load(), c.expected) << c.text;
    if (c.setAside) {
      EXPECT_EQ(readFile(aside).value_or("(none)"), c.text);
      EXPECT_FALSE(fs::exists(SessionStore(dataDir()).path())) << c.text;
      EXPECT_FALSE(problems.empty()) << c.text;
    } else {
      EXPECT_FALSE(fs::exists(aside)) << c.text;
    }
  }
}

// A token the key cannot open is no token: the user is told once and signs in again.
TEST_F(StoreTest, TokenFromAnotherUsersKeyIsNoTokenAndIsReported) {
  SessionStore(dataDir()).save(stored{.Token = "t1", .ServerID = "nl-1"});
  fs::remove(keyFile());
  stored record = reportingStore().load();
  EXPECT_EQ(record, stored{.ServerID = "nl-1"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("sign in again"), std::string::npos) << problems[0];
}

// A damaged key is set aside and replaced at the next sign-in, which is then kept across
// restarts instead of never being saved again.
TEST_F(StoreTest, DamagedKeyIsReportedAndReplacedSoTheNextSignInIsKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"empty", [](const fs::path& key) { std::ofstream(key, std::ios::trunc); }},
      {"short", [](const fs::path& key) { fs::resize_file(key, 31); }},
      {"long", [](const fs::path& key) { std::ofstream(key, std::ios::app) << "x"; }},
      {"a folder",
       [](const fs::path& key) {
         fs::remove(key);
         fs::create_directory(key);
         std::ofstream(key / "note") << "kept";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    problems.clear();
    fs::remove_all(keyFile().string() + ".damaged");
    SessionStore(dataDir()).save(stored{.Token = "old", .ServerID = "nl-1"});
    c.damage(keyFile());

    SessionStore store = reportingStore();
    stored record = store.load();
    EXPECT_EQ(record.Token, "");
    EXPECT_EQ(record.ServerID, "nl-1");
    EXPECT_EQ(problems.size(), 1u);

    record.Token = "new";
    store.save(record);
    EXPECT_TRUE(fs::exists(keyFile().string() + ".damaged"));
    EXPECT_EQ(reportingStore().load(), record);
    EXPECT_EQ(problems.size(), 1u) << "reported once";
  }
}

// A folder where the record belongs would make every save fail unseen; it is reported and moved
// aside with what it holds, and the record is kept again.
TEST_F(StoreTest, FolderInPlaceOfTheRecordIsMovedAsideAndReported) {
  SessionStore store = reportingStore();
  fs::create_directories(store.path());
  std::ofstream(store.path() / "note") << "kept";

  EXPECT_EQ(store.load(), stored{});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("moved aside"), std::string::npos) << problems[0];
  EXPECT_EQ(readFile(store.path().string() + ".damaged/note").value_or(""), "kept");

  stored record{.Token = "t1", .ServerID = "nl-1"};
  store.save(record);
  EXPECT_EQ(reportingStore().load(), record);
  EXPECT_EQ(problems.size(), 1u);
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

namespace mirtal {
namespace {

// A save that dies between writing its temporary file and the rename leaves the temporary
// file behind, never a half-written session.json.
TEST_F(StoreTest, SaveInterruptedBeforeTheRenameKeepsTheEarlierRecord) {
  SessionStore store(dataDir());
  stored earlier{.Token = "t-1", .ServerID = "nl-1", .LastNotice = 4};
  store.save(earlier);
  std::ofstream(store.path().string() + std::string(kWriteInProgressMark) + "a1B2c3")
      << R"({"token":"aesgcm1:tru)";
  EXPECT_EQ(store.load(), earlier);
}

}  // namespace
}  // namespace mirtal
