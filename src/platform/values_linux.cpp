#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/values.h"
#include "util/files.h"
#include "util/jsonread.h"

namespace mirtal {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each key is a folder; its values live in this file inside it. Key names starting with a
// dot are refused, so no key can ever be mistaken for the file or its temporary copies.
constexpr const char* kValuesFile = ".values.json";

struct HivePermissions {
  fs::perms folder;
  fs::perms file;
};

// Per-user values are the user's alone; machine-wide ones are readable by every user and
// written by root, as in the registry.
HivePermissions permissionsOf(Hive hive) {
  using enum fs::perms;
  if (hive == Hive::currentUser) return {owner_all, owner_read | owner_write};
  return {owner_all | group_read | group_exec | others_read | others_exec,
          owner_read | owner_write | group_read | others_read};
}

Result<fs::path> keyFolder(const fs::path& root, std::string_view path) {
  fs::path folder = root;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('\\', start);
    std::string_view name =
        path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
      return fail("bad_key_path: " + std::string(path));
    folder /= std::string(name);
    if (end == std::string_view::npos) return folder;
    start = end + 1;
  }
}

std::string systemMessage(int err) { return std::strerror(err); }

class FileValueKey final : public ValueKey {
 public:
  FileValueKey(fs::path folder, HivePermissions perms, bool writable)
      : folder_(std::move(folder)), perms_(perms), writable_(writable) {}

  Result<std::optional<std::string>> readString(std::string_view name) const override {
    auto value = lookup(name);
    if (!value) return fail(value.error());
    if (!*value) return std::optional<std::string>();
    if (!(*value)->is_string()) return fail("value_type: " + std::string(name) + " is not a string");
    return std::optional<std::string>((*value)->get<std::string>());
  }

  Result<std::optional<std::uint32_t>> readNumber(std::string_view name) const override {
    auto value = lookup(name);
    if (!value) return fail(value.error());
    if (!*value) return std::optional<std::uint32_t>();
    if (!(*value)->is_number_unsigned()) return fail("value_type: " + std::string(name) + " is not a number");
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>((*value)->get<std::uint64_t>()));
  }

  Status writeString(std::string_view name, std::string_view value) override {
    return change([&](json& values) {
      values[std::string(name)] = std::string(value);
      return Status();
    });
  }

  Status writeNumber(std::string_view name, std::uint32_t value) override {
    return change([&](json& values) {
      values[std::string(name)] = value;
      return Status();
    });
  }

  Status deleteValue(std::string_view name) override {
    return change([&](json& values) -> Status {
      if (values.erase(std::string(name)) == 0) return fail("value_missing");
      return {};
    });
  }

  // Reads the whole file; a missing file is a key without values.
  Result<json> load() const {
    std::error_code ec;
    if (!fs::exists(file(), ec) && !ec) return json::object();
    auto text = readFile(file());
    if (!text) return fail("values_unreadable: " + file().string());
    auto values = readJson(*text);
    if (!values || !values->is_object()) return fail("values_corrupt: " + file().string());
    return std::move(*values);
  }

 private:
  fs::path file() const { return folder_ / kValuesFile; }

  Result<std::optional<json>> lookup(std::string_view name) const {
    auto values = load();
    if (!values) return fail(values.error());
    auto it = values->find(std::string(name));
    if (it == values->end()) return std::optional<json>();
    return std::optional<json>(*it);
  }

  template <class Edit>
  Status change(Edit edit) {
    if (!writable_) return fail("access_denied");
    auto values = load();
    if (!values) return fail(values.error());
    if (auto edited = edit(*values); !edited) return edited;
    return save(*values);
  }

  Status save(const json& values) const {
    std::string text;
    try {
      text = values.dump(2) + "\n";
    } catch (const json::type_error&) {
      return fail("values_write: a string is not valid UTF-8");
    }
    if (auto written = writeFileAtomic(file(), text, perms_.file); !written)
      return fail("values_write: " + written.error().text());
    return {};
  }

  fs::path folder_;
  HivePermissions perms_;
  bool writable_;
};

class FileValueStore final : public ValueStore {
 public:
  explicit FileValueStore(ValueRoots roots) : roots_(std::move(roots)) {}

  Result<std::unique_ptr<ValueKey>> openKey(Hive hive, std::string_view path, ValueAccess access,
                                            ValueView) override {
    auto folder = keyFolder(root(hive), path);
    if (!folder) return fail(folder.error());
    HivePermissions perms = permissionsOf(hive);
    std::error_code ec;
    if (access == ValueAccess::readWrite) {
      if (auto made = makeFolders(*folder, perms.folder); !made) return fail(made.error());
      if (::access(folder->c_str(), W_OK) != 0) return fail("access_denied: " + folder->string());
    } else if (!fs::is_directory(*folder, ec)) {
      return fail("key_missing");
    }
    auto key = std::make_unique<FileValueKey>(*folder, perms, access == ValueAccess::readWrite);
    // A key whose file cannot be read or parsed cannot be opened, like a damaged hive.
    if (auto values = key->load(); !values) return fail(values.error());
    return std::unique_ptr<ValueKey>(std::move(key));
  }

  void removeInterruptedWrites(Hive hive) override {
    std::error_code ec;
    mirtal::removeInterruptedWrites(root(hive));
    for (fs::recursive_directory_iterator it(root(hive), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entryError;
      if (fs::is_directory(it->symlink_status(entryError))) mirtal::removeInterruptedWrites(it->path());
    }
  }

  Status deleteKey(Hive hive, std::string_view path, ValueView) override {
    auto folder = keyFolder(root(hive), path);
    if (!folder) return fail(folder.error());
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return fail("key_missing");
    fs::remove_all(*folder, ec);
    if (ec) return fail("key_delete: " + folder->string() + ": " + ec.message());
    return {};
  }

 private:
  const fs::path& root(Hive hive) const {
    return hive == Hive::currentUser ? roots_.currentUser : roots_.localMachine;
  }

  // Creates the missing folders from the root down with the hive's permissions, whatever
  // the process's umask.
  static Status makeFolders(const fs::path& folder, fs::perms perms) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (mkdir(it->c_str(), static_cast<mode_t>(perms)) != 0 && errno != EEXIST)
        return fail("key_create: " + it->string() + ": " + systemMessage(errno));
      chmod(it->c_str(), static_cast<mode_t>(perms));
    }
    if (!fs::is_directory(folder, ec)) return fail("key_create: " + folder.string() + ": not a folder");
    return {};
  }

  ValueRoots roots_;
};

}  // namespace

std::unique_ptr<ValueStore> fileValueStore(ValueRoots roots) {
  return std::make_unique<FileValueStore>(std::move(roots));
}

std::unique_ptr<ValueStore> systemValueStore() {
  fs::path user = userConfigDir().value_or(tempDir()) / "mirtalvpn-registry";
  return fileValueStore({.currentUser = std::move(user), .localMachine = "/etc/mirtalvpn/registry"});
}

}  // namespace mirtal
