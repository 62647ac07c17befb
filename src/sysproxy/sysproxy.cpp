#include "sysproxy/sysproxy.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/local_port.h"
#include "util/files.h"
#include "util/jsonread.h"
#include "util/text.h"

namespace mirtal {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";
constexpr std::string_view kAutoConfigURL = "AutoConfigURL";

constexpr fs::perms kBackupPermissions = fs::perms::owner_read | fs::perms::owner_write;
// A port on this computer that is listened on answers at once; this only bounds a stray filter.
constexpr std::chrono::milliseconds kPortAnswerWait{500};

// A string setting as it was: its text and whether it existed as a string at all.
std::pair<std::string, bool> savedString(const ValueKey& key, std::string_view name) {
  auto value = key.readString(name);
  if (!value || !*value) return {"", false};
  return {**value, true};
}

// Every key is always written, so a missing one means the file is not a whole copy.
template <class T, class Check>
bool readField(const ordered_json& object, const char* name, T& field, Check isType) {
  auto it = object.find(name);
  if (it == object.end() || !isType(*it)) return false;
  field = it->template get<T>();
  return true;
}

// Writes the saved string back, or deletes the value if there was none. A value already gone
// counts as put back, so that a restore cut short can run again from the start.
Status restoreString(ValueKey& key, std::string_view name, const std::string& saved, bool existed) {
  if (existed) return key.writeString(name, saved);
  auto deleted = key.deleteValue(name);
  if (!deleted && deleted.error().text() == "value_missing") return {};
  return deleted;
}

// The user's settings go back with "ProxyServer", the mark of ours, last: until it is written
// the proxy in force is still recognisably ours, so a restore cut short at any point is simply
// done again by the next one. Stops at the first value that cannot be written.
Status putBackUserSettings(ValueKey& settings, const ProxyBackup& backup) {
  if (auto r = restoreString(settings, kProxyOverride, backup.Override, backup.HasOverride); !r) return r;
  if (auto r = restoreString(settings, kAutoConfigURL, backup.AutoConfigURL, backup.HasAutoConfig); !r)
    return r;
  if (auto r = settings.writeNumber(kProxyEnable, backup.Enable); !r) return r;
  return restoreString(settings, kProxyServer, backup.Server, backup.HasServer);
}

// The port of an address of the form this client writes, "127.0.0.1:" and the port.
std::optional<int> ourLoopbackPort(std::string_view address) {
  constexpr std::string_view prefix = "127.0.0.1:";
  if (!address.starts_with(prefix)) return std::nullopt;
  std::string_view digits = address.substr(prefix.size());
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

// Without the user's settings nothing can be put back; what can still be done is not to leave
// the user pointing at a core that is gone. A proxy counts as such a leftover of ours only when
// it is a loopback address of our form together with our own bypass list, and nothing answers
// on its port any more. Its values are removed rather than kept switched off: the next switch
// would otherwise save them as the user's own. "ProxyEnable" goes first, so that a kill midway
// never leaves the dead address in force.
void turnOffLeftoverProxy(ValueKey& settings) {
  auto server = settings.readString(kProxyServer);
  auto bypass = settings.readString(kProxyOverride);
  if (!server || !*server || !bypass || !*bypass || **bypass != kProxyBypassList) return;
  auto port = ourLoopbackPort(trimSpace(**server));
  if (!port || loopbackAccepts(*port, kPortAnswerWait)) return;
  (void)settings.writeNumber(kProxyEnable, 0);
  (void)settings.deleteValue(kProxyServer);
  (void)settings.deleteValue(kProxyOverride);
  notifyProxyChanged();
}

}  // namespace

std::string encodeProxyBackup(const ProxyBackup& b) {
  ordered_json j;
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
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Result<ProxyBackup> decodeProxyBackup(std::string_view text) {
  const auto parsed = readJson(text);
  if (!parsed || !parsed->is_object()) return fail("proxy backup is not a JSON object");
  const ordered_json& j = *parsed;
  auto isString = [](const ordered_json& v) { return v.is_string(); };
  auto isBool = [](const ordered_json& v) { return v.is_boolean(); };
  auto isNumber = [](const ordered_json& v) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX;
  };
  ProxyBackup b;
  bool valid =
      readField(j, "ours", b.Ours, isString) && readField(j, "enable", b.Enable, isNumber) &&
      readField(j, "server", b.Server, isString) && readField(j, "has_server", b.HasServer, isBool) &&
      readField(j, "override", b.Override, isString) && readField(j, "has_override", b.HasOverride, isBool) &&
      readField(j, "auto_config_url", b.AutoConfigURL, isString) &&
      readField(j, "has_auto_config", b.HasAutoConfig, isBool);
  if (!valid) return fail("proxy backup lacks a field or has one of the wrong type");
  // Without the mark the copy could never be told from anyone else's setting.
  if (b.Ours.empty()) return fail("proxy backup has no mark of ours");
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

Result<ProxyBackup> SystemProxy::readBackup() const {
  auto text = readFile(backupPath_);
  if (!text) return fail(text.error());
  return decodeProxyBackup(*text);
}

// A copy that cannot be read is kept for a person to look at, never deleted; an older one set
// aside makes room for it (unless it is a folder with something in it).
void SystemProxy::setBackupAside() {
  fs::path aside = backupPath_;
  aside += ".damaged";
  std::error_code ec;
  fs::remove(aside, ec);
  fs::rename(backupPath_, aside, ec);
}

void SystemProxy::restoreSystemProxy() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(backupPath_, ec))) return;  // nothing saved: nothing of ours in force
  auto key = values_.openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::readWrite);
  if (!key) return;  // keep the copy for the next call
  ValueKey& settings = **key;

  auto backup = readBackup();
  if (!backup) {
    turnOffLeftoverProxy(settings);
    setBackupAside();
    return;
  }
  auto server = settings.readString(kProxyServer);
  std::string inForce = server && *server ? **server : std::string();
  if (toLowerAscii(trimSpace(inForce)) == toLowerAscii(backup->Ours)) {
    auto putBack = putBackUserSettings(settings, *backup);
    notifyProxyChanged();
    // Our mark is still in force, so the copy stays for the next call to finish the job.
    if (!putBack) return;
  }
  // Either the user's settings are back, or someone else's proxy is in force: theirs stays,
  // and our copy is out of date.
  fs::remove(backupPath_, ec);
}

}  // namespace mirtal
