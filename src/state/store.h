#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/folders.h"

namespace mirtal {

// The last successful connection, kept for reports and for reconnecting.
struct reportConnection {
  std::string Profile;  // "profile"
  std::string Exit;     // "exit", left out when empty
  std::string Mode;     // "mode": "tun" or "proxy"
  std::string At;       // "at": UTC, RFC 3339
  friend bool operator==(const reportConnection&, const reportConnection&) = default;
};

nlohmann::ordered_json toJson(const reportConnection& c);
reportConnection reportConnectionFromJson(const nlohmann::json& j);

// What the client remembers between runs, in the order it is written.
struct stored {
  std::string Token{};
  std::string ServerID{};
  std::int64_t LastNotice = 0;
  std::int64_t ReadNotice = 0;
  bool HideAV = false;
  std::optional<reportConnection> LastConnection{};
  friend bool operator==(const stored&, const stored&) = default;
};

// Tells about a damaged local file in one line of text.
using ProblemReport = std::function<void(const std::string& problem)>;

// session.json in a data folder. Loads never fail (what cannot be read stays empty); saves
// report nothing, because the record in memory stays authoritative for the run.
class SessionStore {
 public:
  explicit SessionStore(std::filesystem::path dir, ProblemReport report = {})
      : dir_(std::move(dir)), report_(std::move(report)) {}

  // Reads the record. Damage that would cost the user the sign-in is reported: a saved token
  // that cannot be opened (sign in again), and a session.json that is not a file or not a JSON
  // object at all, which is moved aside as "session.json.damaged" so that saves work again and
  // nothing of it is overwritten.
  stored load() const;
  void save(const stored& record) const;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / "session.json"; }

 private:
  void setAsideIfNotAFile() const;
  void setAside(const std::string& why) const;
  void report(const std::string& problem) const;

  std::filesystem::path dir_;
  ProblemReport report_;
};

}  // namespace mirtal
