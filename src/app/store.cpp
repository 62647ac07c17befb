#include "app/store.h"

#include <system_error>

#include "platform/secret.h"
#include "util/files.h"

namespace mirtal {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Reads one key into a field when it holds the right type; anything else leaves the field empty.
template <class T>
void take(const json& object, const char* key, T& field) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) field = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) field = it->template get<bool>();
  } else {
    if (it->is_number_integer()) field = it->template get<T>();
  }
}

// A token that is not protected data is a plain token from an older file; one that is
// protected but cannot be opened (the key is gone) is no token at all.
std::string openToken(const std::string& stored) {
  if (stored.empty()) return {};
  auto opened = unprotectSecret(stored);
  if (!opened) return {};
  return opened->value_or(stored);
}

}  // namespace

ordered_json toJson(const reportConnection& c) {
  ordered_json j;
  j["profile"] = c.Profile;
  if (!c.Exit.empty()) j["exit"] = c.Exit;
  j["mode"] = c.Mode;
  j["at"] = c.At;
  return j;
}

reportConnection reportConnectionFromJson(const json& j) {
  reportConnection c;
  if (!j.is_object()) return c;
  take(j, "profile", c.Profile);
  take(j, "exit", c.Exit);
  take(j, "mode", c.Mode);
  take(j, "at", c.At);
  return c;
}

stored SessionStore::load() const {
  stored record;
  auto text = readFile(path());
  if (!text) return record;
  json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return record;
  std::string token;
  take(j, "token", token);
  record.Token = openToken(token);
  take(j, "server_id", record.ServerID);
  take(j, "last_notice", record.LastNotice);
  take(j, "read_notice", record.ReadNotice);
  take(j, "hide_av", record.HideAV);
  if (auto it = j.find("last_connection"); it != j.end() && it->is_object())
    record.LastConnection = reportConnectionFromJson(*it);
  return record;
}

void SessionStore::save(const stored& record) const {
  std::string token;
  if (!record.Token.empty()) {
    // Never fall back to writing the token in the clear: without protection the next run
    // simply asks the user to sign in again.
    if (auto protectedToken = protectSecret(record.Token)) token = *protectedToken;
  }
  ordered_json j;
  j["token"] = token;
  j["server_id"] = record.ServerID;
  j["last_notice"] = record.LastNotice;
  j["read_notice"] = record.ReadNotice;
  j["hide_av"] = record.HideAV;
  if (record.LastConnection) j["last_connection"] = toJson(*record.LastConnection);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  (void)writeFileAtomic(path(), j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace mirtal
