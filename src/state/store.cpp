#include "state/store.h"

#include <system_error>

#include "platform/file_io.h"
#include "platform/secret.h"
#include "util/files.h"
#include "util/json_text.h"
#include "util/jsonread.h"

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

// A token that is not protected data is a plain token from an older file.
Result<std::string> openToken(const std::string& stored) {
  if (stored.empty()) return std::string();
  auto opened = unprotectSecret(stored);
  if (!opened) return fail(opened.error());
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

void SessionStore::report(const std::string& problem) const {
  if (report_) report_(problem);
}

// A folder standing where the record belongs would make every save fail without a word. It may
// hold something of the user's, so it is moved aside, never deleted. A link is left alone: a
// save replaces the link itself.
void SessionStore::setAsideIfNotAFile() const {
  std::error_code ec;
  auto status = fs::symlink_status(path(), ec);
  if (!fs::exists(status) || fs::is_regular_file(status) || fs::is_symlink(status)) return;
  setAside("was not a file");
}

// Moves the record aside as "session.json.damaged" (replacing an older one), so that the next
// save neither fails on it nor overwrites what someone may still want to look at.
void SessionStore::setAside(const std::string& why) const {
  fs::path aside = path();
  aside += ".damaged";
  std::error_code ec;
  fs::rename(path(), aside, ec);
  if (ec)
    report(path().string() + " " + why + " and cannot be moved aside (" + ec.message() +
           "): sign-ins will not be kept");
  else
    report(path().string() + " " + why + " and has been moved aside to " + aside.string());
}

stored SessionStore::load() const {
  stored record;
  setAsideIfNotAFile();
  auto text = readFile(path());
  if (!text) return record;
  auto parsed = readJson(*text);
  if (!parsed || !parsed->is_object()) {
    setAside("could not be read");
    return record;
  }
  const json& j = *parsed;
  std::string saved;
  take(j, "token", saved);
  if (auto token = openToken(saved))
    record.Token = *token;
  else
    report("the saved sign-in cannot be opened (" + token.error().text() + "): sign in again");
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
  (void)writeFileAtomic(path(), compactJson(j));
}

}  // namespace mirtal
