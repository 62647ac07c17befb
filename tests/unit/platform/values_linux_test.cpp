#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/spoiled_json.h"
#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "platform/values.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class FileValues : public ::testing::Test {
 protected:
  testing::TempFolder dir;
  std::unique_ptr<ValueStore> store =
      fileValueStore({.currentUser = dir.path() / "user", .localMachine = dir.path() / "machine"});

  std::unique_ptr<ValueKey> open(Hive hive = Hive::currentUser, ValueAccess access = ValueAccess::readWrite) {
    auto key = store->openKey(hive, kKey, access);
    EXPECT_TRUE(key) << key.error().text();
    return key ? std::move(*key) : nullptr;
  }
  fs::path valuesFile(const char* hive) {
    return dir.path() / hive / "Software/Microsoft/Windows/CurrentVersion/Internet Settings/.values.json";
  }
};

TEST_F(FileValues, MissingIsNotEmptyAndTypesAreKept) {
  auto key = open();
  EXPECT_EQ(key->readString("ProxyServer").value(), std::nullopt);
  EXPECT_EQ(key->readNumber("ProxyEnable").value(), std::nullopt);

  ASSERT_TRUE(key->writeString("ProxyServer", ""));
  ASSERT_TRUE(key->writeNumber("ProxyEnable", 4294967295u));
  // Another handle sees what the first one wrote.
  auto again = open();
  EXPECT_EQ(again->readString("ProxyServer").value(), "");
  EXPECT_EQ(again->readNumber("ProxyEnable").value(), 4294967295u);
  EXPECT_FALSE(again->readNumber("ProxyServer"));
  EXPECT_FALSE(again->readString("ProxyEnable"));

  ASSERT_TRUE(again->deleteValue("ProxyServer"));
  EXPECT_EQ(key->readString("ProxyServer").value(), std::nullopt);
  EXPECT_EQ(key->deleteValue("ProxyServer").error().text(), "value_missing");

  // Text that is not UTF-8 is refused and loses nothing.
  EXPECT_FALSE(key->writeString("Bad", "\xff\xfe"));
  EXPECT_EQ(key->readNumber("ProxyEnable").value(), 4294967295u);
}

TEST_F(FileValues, UserHiveIsPrivateAndMachineHiveIsReadable) {
  ASSERT_TRUE(open(Hive::currentUser)->writeString("a", "b"));
  ASSERT_TRUE(open(Hive::localMachine)->writeString("a", "b"));
  struct stat user {
  }, machine{};
  ASSERT_EQ(stat(valuesFile("user").c_str(), &user), 0);
  ASSERT_EQ(stat(valuesFile("machine").c_str(), &machine), 0);
  EXPECT_EQ(user.st_mode & 0777, 0600u);
  EXPECT_EQ(machine.st_mode & 0777, 0644u);
  // The two hives are apart.
  EXPECT_EQ(open(Hive::localMachine)->readString("a").value(), "b");
  ASSERT_TRUE(open(Hive::localMachine)->deleteValue("a"));
  EXPECT_EQ(open(Hive::currentUser)->readString("a").value(), "b");
}

TEST_F(FileValues, ReadOnlyKeysAreNeitherCreatedNorWritten) {
  EXPECT_EQ(store->openKey(Hive::localMachine, kKey, ValueAccess::read).error().text(), "key_missing");
  ASSERT_TRUE(open(Hive::localMachine)->writeNumber("n", 1));
  auto reader = open(Hive::localMachine, ValueAccess::read);
  EXPECT_EQ(reader->readNumber("n").value(), 1u);
  EXPECT_FALSE(reader->writeNumber("n", 2));
  EXPECT_FALSE(reader->deleteValue("n"));
}

TEST_F(FileValues, DeleteKeyTakesItsSubkeys) {
  ASSERT_TRUE(store->openKey(Hive::currentUser, "Software\\Vendor\\Sub", ValueAccess::readWrite));
  ASSERT_TRUE(store->deleteKey(Hive::currentUser, "Software\\Vendor"));
  EXPECT_FALSE(store->openKey(Hive::currentUser, "Software\\Vendor\\Sub", ValueAccess::read));
  EXPECT_EQ(store->deleteKey(Hive::currentUser, "Software\\Vendor").error().text(), "key_missing");
}

TEST_F(FileValues, KeyPathsStayInsideTheHive) {
  for (std::string_view path :
       {"", "Software\\..\\..\\etc", "Software\\\\x", "a/b", "Software\\.values.json", "Software\\"}) {
    auto key = store->openKey(Hive::currentUser, path, ValueAccess::readWrite);
    ASSERT_FALSE(key) << path;
    EXPECT_TRUE(key.error().text().starts_with("bad_key_path")) << path;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "etc"));
}

TEST_F(FileValues, DamagedFileMakesTheKeyUnopenableAndStays) {
  ASSERT_TRUE(open()->writeString("a", "b"));
  std::vector<std::string> damaged = {"{\"a\": ", "[]"};
  for (auto& spoiled : testing::spoiledJson(R"({"a":"b","x":)", "}"))
    damaged.push_back(std::move(spoiled.text));
  for (const std::string& text : damaged) {
    ASSERT_TRUE(writeFileAtomic(valuesFile("user"), text));
    auto key = store->openKey(Hive::currentUser, kKey, ValueAccess::readWrite);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().text().starts_with("values_corrupt")) << key.error().text();
    EXPECT_EQ(readFile(valuesFile("user")).value(), text);
  }
}

}  // namespace
}  // namespace mirtal

namespace mirtal {
namespace {

// A write cut short leaves its temporary file in the key's folder; the start-up sweep of a
// hive takes them from every key of that hive and nothing else.
TEST_F(FileValues, InterruptedWritesAreSweptFromEveryKeyOfTheHive) {
  ASSERT_TRUE(open()->writeString("a", "b"));
  ASSERT_TRUE(open(Hive::localMachine)->writeString("a", "b"));
  ASSERT_TRUE(store->openKey(Hive::currentUser, "Software\\Vendor", ValueAccess::readWrite));
  const std::string leftover = ".values.json" + std::string(kWriteInProgressMark) + "Ab12Cd";
  const fs::path userKey = valuesFile("user").parent_path();
  const fs::path machineKey = valuesFile("machine").parent_path();
  const fs::path vendorKey = dir.path() / "user" / "Software" / "Vendor";
  for (const auto& folder : {userKey, machineKey, vendorKey, dir.path() / "user"})
    ASSERT_TRUE(writeFileAtomic(folder / leftover, "{\"a\": "));

  store->removeInterruptedWrites(Hive::currentUser);
  for (const auto& folder : {userKey, vendorKey, dir.path() / "user"})
    EXPECT_FALSE(fs::exists(folder / leftover)) << folder;
  EXPECT_TRUE(fs::exists(machineKey / leftover)) << "the other hive is left alone";
  EXPECT_EQ(open()->readString("a").value(), "b");
}

}  // namespace
}  // namespace mirtal
