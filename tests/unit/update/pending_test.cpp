#include "update/pending.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "update/checksum.h"
#include "util/files.h"
#include "util/utf8.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

// A hand-written record; the running build's code is 24.
class PendingTest : public ::testing::Test {
 protected:
  PendingTest() : store(home.path() / "update", 24) { fs::create_directories(store.folder()); }

  // The executable and a record naming it with its true checksum.
  void writePending(int code, const std::string& content = "new build") {
    const fs::path exe = store.folder() / ("MirtalVPN-" + std::to_string(code) + ".exe");
    ASSERT_TRUE(writeFileAtomic(exe, content));
    ASSERT_TRUE(store.recordPending({code, "0.7." + std::to_string(code), utf8FromPath(exe), *fileSHA256(exe)}));
  }

  testing::TempFolder home;
  PendingStore store;
};

TEST(FileSHA256, HashesTheWholeFileInLowerCaseHex) {
  testing::TempFolder home;
  const fs::path empty = home / "empty", big = home / "big";
  ASSERT_TRUE(writeFileAtomic(empty, ""));
  // Larger than one read block, so the digest is fed in pieces.
  ASSERT_TRUE(writeFileAtomic(big, std::string(200'000, 'a')));
  EXPECT_EQ(fileSHA256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileSHA256(big), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  EXPECT_FALSE(fileSHA256(home / "missing"));
  EXPECT_FALSE(fileSHA256(home.path()));
}

// A user's folders may have any name: the record keeps the path in UTF-8, whatever the
// system's code page.
TEST(PendingStoreTest, ARecordInAFolderWithACyrillicNameIsLoaded) {
  testing::TempFolder home;
  const PendingStore store(home.path() / pathFromUtf8("Обновления Миртал"), 24);
  fs::create_directories(store.folder());
  const fs::path exe = store.folder() / "MirtalVPN-25.exe";
  ASSERT_TRUE(writeFileAtomic(exe, "new build"));
  ASSERT_TRUE(store.recordPending({25, "0.7.25", utf8FromPath(exe), *fileSHA256(exe)}));
  const auto loaded = store.loadPending();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(pathFromUtf8(loaded->Path), exe);
}

TEST_F(PendingTest, TheRecordIsWrittenWithItsKeysInOrder) {
  writePending(25);
  EXPECT_EQ(readFile(store.pendingPath())->substr(0, 50),
            R"({"version_code":25,"version_name":"0.7.25","path":)");
}

TEST_F(PendingTest, ARecordIsUsableWhenNewerWithAPathAndLoadedWhenItsFileStillMatches) {
  struct Case {
    const char* name;
    std::string record;  // empty: as writePending wrote it
    bool changeFile;
    bool metadata, loaded;
  } cases[] = {
      {"a verified newer build", "", false, true, true},
      {"its file changed", "", true, true, false},
      {"the running build", R"({"version_code":24,"path":"/x","sha256":"a"})", false, false, false},
      {"no path", R"({"version_code":25,"sha256":"a"})", false, false, false},
      {"not JSON", "{", false, false, false},
      {"a code as text", R"({"version_code":"25","path":"/x"})", false, false, false},
  };
  for (const auto& c : cases) {
    writePending(25);
    if (!c.record.empty()) {
      ASSERT_TRUE(writeFileAtomic(store.pendingPath(), c.record));
    }
    if (c.changeFile) {
      ASSERT_TRUE(writeFileAtomic(store.folder() / "MirtalVPN-25.exe", "new build, changed"));
    }
    EXPECT_EQ(store.pendingMetadata().has_value(), c.metadata) << c.name;
    EXPECT_EQ(store.loadPending().has_value(), c.loaded) << c.name;
  }
  ASSERT_TRUE(
      writeFileAtomic(store.pendingPath(), std::string(20'000, ' ') + R"({"version_code":25,"path":"/x"})"));
  EXPECT_FALSE(store.pendingMetadata()) << "only the first 16 KiB are read";
  fs::remove(store.pendingPath());
  EXPECT_FALSE(store.pendingMetadata());
}

TEST_F(PendingTest, StaleOrUnreadableRecordsClearTheFolderAndUsableLookingOnesStay) {
  struct Case {
    const char* name;
    std::string record;
    bool cleared;
  } cases[] = {
      {"the running build", R"({"version_code":24,"path":"/x"})", true},
      {"an older build", R"({"version_code":3,"path":"/x"})", true},
      {"not a record", "not json", true},
      {"a newer build whose file is gone", R"({"version_code":25,"path":"/gone"})", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(store.folder());
    ASSERT_TRUE(writeFileAtomic(store.folder() / "MirtalVPN-9.exe", "x"));
    ASSERT_TRUE(writeFileAtomic(store.pendingPath(), c.record));
    store.clearStalePending();
    EXPECT_EQ(!fs::exists(store.folder()), c.cleared) << c.name;
  }
  fs::remove(store.pendingPath());
  store.clearStalePending();
  EXPECT_TRUE(fs::exists(store.folder() / "MirtalVPN-9.exe")) << "no record: nothing to judge";
}

}  // namespace
}  // namespace mirtal
