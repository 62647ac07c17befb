#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devservice/catalogue.h"

namespace mirtal::devservice {

struct BackendOptions {
  // A new notice appears this often; zero: never.
  std::chrono::milliseconds noticeEvery{180'000};
  // How long a browser or Telegram sign-in waits for its confirmation.
  std::chrono::milliseconds loginLifetime{600'000};
  int deviceLimit = 3;
  // Served configurations lead to this node; none: to a discard port.
  std::optional<Node> node;
  // Source addresses that are the service's own exits, and the exit's name.
  std::map<std::string, std::string> exits = {{"127.0.0.2", "nl-ams-1"}};
  // Where the sign-in and payment pages live (links in answers point there).
  std::string siteOrigin;
  // Every report received is also written here, as report-N.zip and its note as report-N.note;
  // empty: kept in memory only.
  std::filesystem::path reportDir;
};

// An answer of the fake service.
struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

struct Device {
  std::string hwid;
  std::string label;
  std::string model;
  std::string platform;
};

struct Account {
  long long id = 0;
  std::string login;
  std::string password;
  std::string name;
  std::optional<long long> telegramId;
  bool active = false;
  bool isTrial = false;
  std::optional<std::chrono::system_clock::time_point> expiresAt;
  std::string tariffTitle;
  long long trafficLimitBytes = 0;
  long long trafficUsedBytes = 0;
  bool trialUsed = false;
  std::string promo;
  std::vector<Device> devices;
};

struct StoredReport {
  std::string token;
  std::string note;
  std::size_t size = 0;
  std::string archive;  // the body as received
};

// The seeded, stateful service behind every listener: accounts and sessions, sign-ins
// waiting for confirmation, trial, catalogue, promo codes, payments, devices, notices,
// server configurations and the exit probe. Thread-safe.
class Backend {
 public:
  explicit Backend(BackendOptions options);

  // Answers an API request or one of the site's pages; nullopt for an unknown route.
  std::optional<Response> handle(const httplib::Request& request);

  // Confirms a waiting browser or Telegram sign-in as the given account (what the
  // sign-in page's button does); false when the sign-in is unknown or expired.
  bool confirmLogin(const std::string& loginId, const std::string& login);
  // Completes a payment as the payment page's button does.
  bool confirmPayment(const std::string& paymentId);
  // Changes an account directly (tests shape subscriptions, traffic, trial state).
  bool updateAccount(const std::string& login, const std::function<void(Account&)>& change);
  std::optional<Account> account(const std::string& login) const;
  std::vector<StoredReport> reports() const;
  void setSiteOrigin(std::string origin);

 private:
  struct PendingLogin {
    std::string kind;  // "desktop" or "telegram"
    std::chrono::steady_clock::time_point expires;
    std::string confirmedLogin;
  };
  struct Payment {
    std::string login;
    std::string tariffId;
    bool done = false;
  };
  using json = nlohmann::json;

  Response api(const httplib::Request& request, std::string_view route);
  Response login(const json& body);
  Response registerAccount(const json& body);
  Response startLogin(const std::string& kind);
  Response pollLogin(const std::string& kind, const std::string& id);
  Response trial(Account& account);
  Response promo(Account& account, const json& body);
  Response catalog(const Account& account) const;
  Response pay(const Account& account, const json& body);
  Response devices(const Account& account) const;
  Response xray(Account& account, const httplib::Request& request);
  Response inbox(const httplib::Request& request);
  Response report(const httplib::Request& request);
  Response whoami(const httplib::Request& request) const;
  std::optional<Response> page(const httplib::Request& request);

  json sessionRecord(const Account& account, const std::string& token) const;
  json subscription(const Account& account) const;
  std::string newSession(const std::string& login);
  Account* accountOf(const httplib::Request& request);
  void addDueNotices();

  mutable std::mutex mu_;
  BackendOptions options_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> sessions_;  // token → login
  std::map<std::string, PendingLogin> logins_;
  std::map<std::string, Payment> payments_;
  std::vector<Notice> notices_;
  std::chrono::steady_clock::time_point started_;
  long long periodicAdded_ = 0;
  std::vector<StoredReport> reports_;
  long long nextAccountId_ = 100;
};

// Random lower-case hex of the given number of bytes.
std::string randomHex(std::size_t bytes);

}  // namespace mirtal::devservice
