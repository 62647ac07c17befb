#include "sysproxy/sysproxy.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/folders.h"
#include "util/files.h"
#include "util/text.h"

namespace mirtal {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";
constexpr std::string_view kAutoConfigURL = "AutoConfigURL";

constexpr fs::perms kBackupPermissions = fs::perms::owner_read | fs::perms::owner_write;

// A string setting as it was: its text and whether it existed as a string at all.
std::pair<std::string, bool> savedString(const ValueKey& key, std::string_view name) {
  auto value = key.readString(name);
  if (!value || !*value) return {"", false};
  return {**value, true};
}

template <class T, class Check>
bool readField(const json& object, const char* name, T& field, Check isType) {
  auto it = object.find(name);
  if (it == object.end()) return true;
  if (!isType(*it)) return false;
  field = it->template get<T>();
  return true;
}

// Writes the saved string back, or deletes the value if there was none.
void restoreString(ValueKey& key, std::string_view name, const std::string& saved, bool existed) {
  if (existed)
    (void)key.writeString(name, saved);
  else
    (void)key.deleteValue(name);
}

}  // namespace

std::string encodeProxyBackup(const ProxyBackup& b) {
  json j;
  j["ours"] = b.Ours;
  j["enable"] = b.Enable;
  j["server"] = b.Server;
  j["has_server"] = b.HasServer;
  j["override"] = b.Override;
  j["has_override"] = b.HasOverride;
  j["auto_config_url"] = b.AutoConfigURL;
  j["has_auto_config"] = b.HasAutoConfig;
  // The strings come from the values store; one that is not valid UTF-8 is saved with
  // replacement characters rather than not at all.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<ProxyBackup> decodeProxyBackup(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return fail("proxy backup is not a JSON object");
  auto isString = [](const json& v) { return v.is_string(); };
  auto isBool = [](const json& v) { return v.is_boolean(); };
  auto isNumber = [](const json& v) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX;
  };
  ProxyBackup b;
  bool valid =
      readField(j, "ours", b.Ours, isString) && readField(j, "enable", b.Enable, isNumber) &&
      readField(j, "server", b.Server, isString) && readField(j, "has_server", b.HasServer, isBool) &&
      readField(j, "override", b.Override, isString) && readField(j, "has_override", b.HasOverride, isBool) &&
      readField(j, "auto_config_url", b.AutoConfigURL, isString) &&
      readField(j, "has_auto_config", b.HasAutoConfig, isBool);
  if (!valid) return fail("proxy backup has a field of the wrong type");
  return b;
}

fs::path proxyBackupPath() { return dataDir() / "proxy-backup.json"; }

SystemProxy::SystemProxy(ValueStore& values, fs::path backupPath)
    : values_(values), backupPath_(std::move(backupPath)) {}

Status SystemProxy::setSystemProxy(std::string_view address) {
  auto key = values_.openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::readWrite);
  if (!key) return fail(key.error());
  ValueKey& settings = **key;

  std::error_code ec;
  if (!fs::exists(backupPath_, ec)) {
    if (auto saved = saveBackup(settings, address); !saved) return saved;
  } else {
    // A copy is still there because an earlier restore could not run: it holds the user's
    // own settings, which must win over anything this client wrote since.
    updateBackupOwner(address);
  }

  if (auto w = settings.writeString(kProxyServer, address); !w) return w;
  if (auto w = settings.writeString(kProxyOverride, kProxyBypassList); !w) return w;
  (void)settings.deleteValue(kAutoConfigURL);  // usually there is none to delete
  if (auto w = settings.writeNumber(kProxyEnable, 1); !w) return w;
  notifyProxyChanged();
  return {};
}

Status SystemProxy::saveBackup(ValueKey& settings, std::string_view address) {
  ProxyBackup backup;
  backup.Ours = std::string(address);
  if (auto enable = settings.readNumber(kProxyEnable); enable && *enable) backup.Enable = **enable;
  std::tie(backup.Server, backup.HasServer) = savedString(settings, kProxyServer);
  std::tie(backup.Override, backup.HasOverride) = savedString(settings, kProxyOverride);
  std::tie(backup.AutoConfigURL, backup.HasAutoConfig) = savedString(settings, kAutoConfigURL);
  return writeFileAtomic(backupPath_, encodeProxyBackup(backup), kBackupPermissions);
}

void SystemProxy::updateBackupOwner(std::string_view address) {
  auto text = readFile(backupPath_);
  if (!text) return;
  auto backup = decodeProxyBackup(*text);
  if (!backup) return;
  backup->Ours = std::string(address);
  (void)writeFileAtomic(backupPath_, encodeProxyBackup(*backup), kBackupPermissions);
}

void SystemProxy::restoreSystemProxy() {
  auto text = readFile(backupPath_);
  if (!text) return;
  std::error_code ec;
  auto backup = decodeProxyBackup(*text);
  if (!backup) {
    fs::remove(backupPath_, ec);
    return;
  }
  auto key = values_.openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::readWrite);
  if (!key) return;  // keep the copy for the next call
  ValueKey& settings = **key;

  auto server = settings.readString(kProxyServer);
  std::string inForce = server && *server ? **server : std::string();
  if (toLowerAscii(trimSpace(inForce)) == toLowerAscii(backup->Ours)) {
    restoreString(settings, kProxyServer, backup->Server, backup->HasServer);
    restoreString(settings, kProxyOverride, backup->Override, backup->HasOverride);
    restoreString(settings, kAutoConfigURL, backup->AutoConfigURL, backup->HasAutoConfig);
    (void)settings.writeNumber(kProxyEnable, backup->Enable);
    notifyProxyChanged();
  }
  // Someone else's proxy is in force: theirs stays, and our copy is out of date.
  fs::remove(backupPath_, ec);
}

}  // namespace mirtal
