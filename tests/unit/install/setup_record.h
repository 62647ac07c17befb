#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"
#include "platform/values.h"

namespace mirtal::testing {

inline constexpr const char* kSetupKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MirtalVPNSetup";

// The file-backed store in a private folder, passed through a guard that can refuse opening
// for writing (an ordinary user and the machine-wide hive) and notes the view of every
// key opened in the machine-wide hive.
class SetupRecordStore final : public ValueStore {
 public:
  Result<std::unique_ptr<ValueKey>> openKey(Hive hive, std::string_view path, ValueAccess access,
                                            ValueView view) override {
    if (hive == Hive::localMachine) machineViews.push_back(view);
    if (refuseWrite && access == ValueAccess::readWrite) return fail("access_denied");
    return files_->openKey(hive, path, access, view);
  }
  Status deleteKey(Hive hive, std::string_view path, ValueView view) override {
    return files_->deleteKey(hive, path, view);
  }

  // Writes the setup program's record with the given string values.
  void record(const std::map<std::string, std::string>& values) {
    auto key = files_->openKey(Hive::localMachine, kSetupKey, ValueAccess::readWrite, ValueView::bits32);
    for (const auto& [name, value] : values) (void)(*key)->writeString(name, value);
  }
  std::optional<std::string> recorded(const std::string& name) {
    auto key = files_->openKey(Hive::localMachine, kSetupKey, ValueAccess::read, ValueView::bits32);
    if (!key) return std::nullopt;
    auto value = (*key)->readString(name);
    return value ? *value : std::nullopt;
  }
  // The machine-wide hive's folder of the record, and an identity of its values file that
  // changes whenever the store rewrites it.
  std::filesystem::path recordFolder() const {
    std::filesystem::path folder = machine();
    for (const char* name :
         {"Software", "Microsoft", "Windows", "CurrentVersion", "Uninstall", "MirtalVPNSetup"})
      folder /= name;
    return folder;
  }
  ino_t recordFileIdentity() const {
    struct stat info {};
    return ::stat((recordFolder() / ".values.json").c_str(), &info) == 0 ? info.st_ino : 0;
  }

  std::filesystem::path user() const { return root_ / "user"; }
  std::filesystem::path machine() const { return root_ / "machine"; }

  bool refuseWrite = false;
  std::vector<ValueView> machineViews;

 private:
  TempFolder root_;
  std::unique_ptr<ValueStore> files_ = fileValueStore({user(), machine()});
};

}  // namespace mirtal::testing
