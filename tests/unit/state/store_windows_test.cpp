#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "platform/secret.h"
#include "state/store.h"
#include "util/files.h"

namespace mirtal {
namespace {

// session.json on disk holds the token only as the user's DPAPI-protected data.
TEST(SessionStoreOnWindows, TokenIsSealedWithDpapiAtRest) {
  testing::TempFolder dir;
  SessionStore store(dir.path());
  const std::string token = "c2Vzc2lvbi10b2tlbg-9e1f";
  store.save(stored{.Token = token, .ServerID = "nl-1"});

  std::string raw = readFile(store.path()).value();
  EXPECT_EQ(raw.find(token), std::string::npos);
  std::string sealed = nlohmann::json::parse(raw).at("token").get<std::string>();
  EXPECT_TRUE(sealed.starts_with("dpapi1:")) << sealed;
  EXPECT_EQ(unprotectSecret(sealed).value(), token);
  EXPECT_EQ(store.load().Token, token);
}

TEST(SessionStoreOnWindows, PlainTokenOfAnOlderFileIsSealedOnTheNextSave) {
  testing::TempFolder dir;
  SessionStore store(dir.path());
  ASSERT_TRUE(writeFileAtomic(store.path(), R"({"token":"plain-123","server_id":"de-2"})"));
  stored record = store.load();
  EXPECT_EQ(record.Token, "plain-123");
  store.save(record);
  EXPECT_EQ(readFile(store.path()).value().find("plain-123"), std::string::npos);
  EXPECT_EQ(store.load().Token, "plain-123");
}

}  // namespace
}  // namespace mirtal
