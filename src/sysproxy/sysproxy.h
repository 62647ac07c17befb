#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/values.h"
#include "util/error.h"

namespace mirtal {

// The user's proxy settings, per user, so switching them needs no administrator rights.
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Loopback, the private IPv4 ranges (172.16/12 one second octet at a time, as the setting
// knows no masks), link-local, and plain host names.
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;192.168.*;169.254.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
    "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;<local>";

// The user's own settings from before the client first took over, kept in
// "proxy-backup.json". Its presence is the whole state of the switch: present means the
// user's settings are saved and ours may be in force.
struct ProxyBackup {
  std::string Ours;  // the "ProxyServer" this client wrote: how it recognises its own setting
  std::uint32_t Enable = 0;
  std::string Server;
  bool HasServer = false;
  std::string Override;
  bool HasOverride = false;
  std::string AutoConfigURL;
  bool HasAutoConfig = false;

  friend bool operator==(const ProxyBackup&, const ProxyBackup&) = default;
};

std::string encodeProxyBackup(const ProxyBackup& backup);
// Fails unless the text is a JSON object with every key of the copy, each of its type, and a
// mark of ours.
Result<ProxyBackup> decodeProxyBackup(std::string_view text);

// The data folder joined with "proxy-backup.json".
std::filesystem::path proxyBackupPath();

// Points the user's proxy at the core's local HTTP inbound and back. The calls never
// overlap: start-up runs before any connection, and every other call holds the connect lock.
class SystemProxy {
 public:
  SystemProxy(ValueStore& values, std::filesystem::path backupPath);

  // Switches the user's proxy to the address ("127.0.0.1:" and the port). The user's own
  // settings are saved first; if they cannot be, nothing changes.
  Status setSystemProxy(std::string_view address);
  // Puts the user's own settings back if the proxy in force is still the one this client
  // wrote, and forgets them either way. Safe to cut short at any point: the copy stays until
  // the user's settings are fully back, and a later call finishes the job. Errors are
  // swallowed: the copy stays when the settings cannot be opened or written. A copy that
  // cannot be read is set aside as "<file>.damaged", and a proxy that is plainly a leftover of
  // ours is switched off.
  void restoreSystemProxy();

 private:
  Status saveBackup(ValueKey& key, std::string_view address);
  void updateBackupOwner(std::string_view address);
  Result<ProxyBackup> readBackup() const;
  void setBackupAside();

  ValueStore& values_;
  std::filesystem::path backupPath_;
};

// Tells running programs that the proxy settings changed.
void notifyProxyChanged();

}  // namespace mirtal
