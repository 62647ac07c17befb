#include "devservice/backend.h"

#include <algorithm>
#include <stdexcept>

#include "devservice/pages.h"
#include "platform/file_io.h"
#include "platform/random.h"
#include "util/jsonread.h"
#include "util/text.h"
#include "util/utc_time.h"
#include "util/version.h"

namespace mirtal::devservice {

namespace {

using json = nlohmann::json;
using SystemClock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr long long kGiB = 1024LL * 1024 * 1024;
constexpr std::size_t kMaxReportBytes = 16 * 1024 * 1024;
constexpr std::string_view kApiPrefix = "/app/v1/";

Response answer(int status, const json& body) { return {status, body.dump(), "application/json"}; }
Response refusal(int status, std::string code) { return answer(status, {{"error", std::move(code)}}); }
Response html(int status, std::string page) { return {status, std::move(page), "text/html; charset=utf-8"}; }

std::optional<json> jsonBody(const httplib::Request& request) {
  auto body = readJson(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

std::string bearerToken(const httplib::Request& request) {
  std::string auth = request.get_header_value("Authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
}

bool plausibleLogin(const std::string& login) {
  auto at = login.find('@');
  return at != std::string::npos && at > 0 && login.find('.', at) != std::string::npos && login.size() <= 254;
}

Account seededAccount(long long id, std::string login, std::string password, std::string name) {
  Account a;
  a.id = id;
  a.login = std::move(login);
  a.password = std::move(password);
  a.name = std::move(name);
  return a;
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!fillSecureRandom(raw)) throw std::runtime_error("devservice: no random bytes");
  return lowerHex(raw);
}

Backend::Backend(BackendOptions options)
    : options_(std::move(options)), started_(std::chrono::steady_clock::now()) {
  Account demo = seededAccount(1, "demo@example.com", "demo-pass-2026", "Демо");
  demo.telegramId = 100200300;
  demo.active = true;
  demo.expiresAt = SystemClock::now() + 45 * 24h;
  demo.tariffTitle = "3 месяца";
  demo.trialUsed = true;
  demo.devices = {{"a1b2c3d4e5f60718293a4b5c6d7e8f90", "iPhone", "iPhone 15", "ios"}};
  accounts_.emplace(demo.login, demo);

  Account fresh = seededAccount(2, "new@example.com", "new-pass-2026", "Новый пользователь");
  accounts_.emplace(fresh.login, fresh);

  notices_ = initialNotices();
  for (auto& notice : notices_) notice.createdAt = utcText(SystemClock::now() - (4 - notice.id) * 24h);
}

void Backend::setSiteOrigin(std::string origin) {
  std::lock_guard lock(mu_);
  options_.siteOrigin = std::move(origin);
}

std::optional<Response> Backend::handle(const httplib::Request& request) {
  std::lock_guard lock(mu_);
  if (request.path.starts_with(kApiPrefix))
    return api(request, std::string_view(request.path).substr(kApiPrefix.size()));
  return page(request);
}

Response Backend::api(const httplib::Request& request, std::string_view route) {
  const std::string& method = request.method;
  auto body = [&] { return jsonBody(request).value_or(json::object()); };
  auto is = [&](std::string_view m, std::string_view r) { return method == m && route == r; };

  if (is("POST", "login")) return login(body());
  if (is("POST", "register")) return registerAccount(body());
  if (is("POST", "desktop-login")) return startLogin("desktop");
  if (is("POST", "telegram-login")) return startLogin("telegram");
  if (method == "GET" && route.starts_with("desktop-login/"))
    return pollLogin("desktop", std::string(route.substr(14)));
  if (method == "GET" && route.starts_with("telegram-login/"))
    return pollLogin("telegram", std::string(route.substr(15)));
  if (is("GET", "whoami")) return whoami(request);
  if (is("GET", "version"))
    return answer(200, {{"version", versionName()},
                        {"code", versionCode()},
                        {"url", options_.siteOrigin + "/win/MirtalVPN-Setup.exe"}});
  if (is("POST", "report")) return report(request);
  if (is("GET", "inbox")) return inbox(request);

  static const std::vector<std::pair<std::string_view, std::string_view>> signedIn = {
      {"GET", "session"}, {"POST", "logout"},        {"POST", "trial"},
      {"POST", "promo"},  {"GET", "catalog"},        {"POST", "pay"},
      {"GET", "devices"}, {"POST", "devices/reset"}, {"GET", "xray"}};
  auto known =
      std::find_if(signedIn.begin(), signedIn.end(), [&](const auto& r) { return r.second == route; });
  if (known == signedIn.end()) return refusal(404, "not_found");
  if (known->first != method) return refusal(405, "method_not_allowed");

  Account* account = accountOf(request);
  if (!account) return refusal(401, "no_session");
  if (route == "session") return answer(200, sessionRecord(*account, bearerToken(request)));
  if (route == "logout") {
    sessions_.erase(bearerToken(request));
    return answer(200, {{"ok", true}});
  }
  if (route == "trial") return trial(*account);
  if (route == "promo") return promo(*account, body());
  if (route == "catalog") return catalog(*account);
  if (route == "pay") return pay(*account, body());
  if (route == "devices") return devices(*account);
  if (route == "devices/reset") {
    account->devices.clear();
    return answer(200, {{"ok", true}});
  }
  return xray(*account, request);
}

Response Backend::login(const json& body) {
  std::string login = stringAt(body, "login");
  if (login.empty() || stringAt(body, "password").empty()) return refusal(400, "invalid_login");
  auto it = accounts_.find(login);
  if (it == accounts_.end() || it->second.password != stringAt(body, "password"))
    return refusal(401, "invalid_credentials");
  return answer(200, sessionRecord(it->second, newSession(login)));
}

Response Backend::registerAccount(const json& body) {
  std::string login = stringAt(body, "login");
  if (!plausibleLogin(login)) return refusal(400, "invalid_login");
  if (accounts_.contains(login)) return refusal(409, "login_taken");
  if (stringAt(body, "password").size() < 8) return refusal(400, "weak_password");
  std::string name = stringAt(body, "name");
  Account account =
      seededAccount(nextAccountId_++, login, stringAt(body, "password"), name.empty() ? login : name);
  accounts_.emplace(login, account);
  return answer(200, sessionRecord(account, newSession(login)));
}

Response Backend::startLogin(const std::string& kind) {
  std::string id = randomHex(12);
  logins_[id] = {kind, std::chrono::steady_clock::now() + options_.loginLifetime, ""};
  if (kind == "telegram")
    return answer(200, {{"login_id", id}, {"bot_url", options_.siteOrigin + "/telegram-login?id=" + id}});
  return answer(200, {{"login_id", id}, {"url", options_.siteOrigin + "/desktop-login?id=" + id}});
}

Response Backend::pollLogin(const std::string& kind, const std::string& id) {
  auto it = logins_.find(id);
  if (it == logins_.end() || it->second.kind != kind) return refusal(404, "invalid_code");
  if (std::chrono::steady_clock::now() > it->second.expires) {
    logins_.erase(it);
    return refusal(410, "expired_code");
  }
  if (it->second.confirmedLogin.empty()) return answer(200, {{"pending", true}});
  std::string login = it->second.confirmedLogin;
  logins_.erase(it);
  return answer(200, sessionRecord(accounts_.at(login), newSession(login)));
}

Response Backend::trial(Account& account) {
  if (account.trialUsed || account.active) return refusal(409, "trial_used");
  account.trialUsed = true;
  account.active = true;
  account.isTrial = true;
  account.expiresAt = SystemClock::now() + 3 * 24h;
  account.tariffTitle = "Пробный период";
  account.trafficLimitBytes = 5 * kGiB;
  account.trafficUsedBytes = 0;
  std::string token;
  for (const auto& [t, login] : sessions_)
    if (login == account.login) token = t;
  return answer(200, sessionRecord(account, token));
}

Response Backend::promo(Account& account, const json& body) {
  const PromoCode* code = findPromo(stringAt(body, "code"));
  if (!code) return refusal(404, "promo_not_found");
  if (!code->refusal.empty()) return refusal(410, code->refusal);
  if (account.promo == code->code) return refusal(409, "promo_already");
  account.promo = code->code;
  return answer(200, {{"ok", true},
                      {"code", code->code},
                      {"label", code->label},
                      {"discount_percent", code->discountPercent}});
}

Response Backend::catalog(const Account& account) const {
  const PromoCode* code = account.promo.empty() ? nullptr : findPromo(account.promo);
  int discount = code ? code->discountPercent : 0;
  json list = json::array();
  for (const auto& t : tariffs()) {
    list.push_back({{"id", t.id},
                    {"days", t.days},
                    {"title", t.title},
                    {"price_rub", t.priceRub * (100 - discount) / 100},
                    {"base_price_rub", t.priceRub}});
  }
  json promo = code ? json{{"code", code->code}, {"label", code->label}} : json(nullptr);
  return answer(200, {{"tariffs", list}, {"discount_percent", discount}, {"promo", promo}});
}

Response Backend::pay(const Account& account, const json& body) {
  std::string method = stringAt(body, "method");
  if (method != "sbp" && method != "card") return refusal(400, "payment_unavailable");
  if (!findTariff(stringAt(body, "tariff_id"))) return refusal(404, "payment_unavailable");
  std::string id = randomHex(8);
  payments_[id] = {account.login, stringAt(body, "tariff_id"), false};
  return answer(200, {{"pay_url", options_.siteOrigin + "/pay/" + id + "?method=" + method}});
}

Response Backend::devices(const Account& account) const {
  if (!account.active) return refusal(403, "no_subscription");
  json list = json::array();
  for (const auto& d : account.devices)
    list.push_back({{"label", d.label}, {"model", d.model}, {"platform", d.platform}});
  return answer(
      200, {{"devices", list}, {"limit", options_.deviceLimit}, {"subscription", subscription(account)}});
}

Response Backend::xray(Account& account, const httplib::Request& request) {
  bool expired = account.expiresAt && *account.expiresAt <= SystemClock::now();
  if (!account.active || expired) return refusal(403, "no_subscription");
  if (account.isTrial && account.trafficUsedBytes >= account.trafficLimitBytes)
    return refusal(403, "trial_traffic_exhausted");
  std::string hwid = request.get_header_value("X-Hwid");
  if (hwid.empty()) return refusal(400, "hwid_required");
  auto& devices = account.devices;
  if (std::none_of(devices.begin(), devices.end(), [&](const Device& d) { return d.hwid == hwid; })) {
    if (static_cast<int>(devices.size()) >= options_.deviceLimit) return refusal(403, "device_limit");
    std::string model = request.get_header_value("X-Device-Model");
    devices.push_back({hwid, model.empty() ? "Компьютер" : model, model, "windows"});
  }
  std::string wanted = request.get_param_value("server");
  std::string served = isKnownServer(wanted) ? wanted : defaultServerId();
  return answer(200, {{"servers", serverList()},
                      {"server", defaultServerId()},
                      {"served", served},
                      {"config", coreConfiguration(served, options_.node)}});
}

Response Backend::inbox(const httplib::Request& request) {
  if (!accountOf(request)) return refusal(401, "no_session");
  long long after = 0;
  try {
    after = std::stoll(request.get_param_value("after"));
  } catch (const std::exception&) {
    return refusal(400, "bad_cursor");
  }
  addDueNotices();
  json items = json::array();
  for (auto it = notices_.rbegin(); it != notices_.rend(); ++it) {
    if (it->id <= after) continue;
    items.push_back({{"id", it->id},
                     {"title", it->title},
                     {"body", it->body},
                     {"kind", it->kind},
                     {"url", it->url},
                     {"created_at", it->createdAt}});
  }
  return answer(200, {{"items", items}});
}

void Backend::addDueNotices() {
  if (options_.noticeEvery <= 0s) return;
  auto due = (std::chrono::steady_clock::now() - started_) / options_.noticeEvery;
  while (periodicAdded_ < due) {
    ++periodicAdded_;
    notices_.push_back(periodicNotice(notices_.back().id + 1, periodicAdded_));
    notices_.back().createdAt = utcText(SystemClock::now());
  }
}

Response Backend::report(const httplib::Request& request) {
  if (request.body.size() > kMaxReportBytes) return refusal(413, "report_too_large");
  // The note arrives percent-escaped; the HTTP server has already decoded header values.
  reports_.push_back(
      {bearerToken(request), request.get_header_value("X-Report-Note"), request.body.size(), request.body});
  const std::string id = "R-" + std::to_string(reports_.size());
  if (!options_.reportDir.empty()) {
    const auto base = options_.reportDir / ("report-" + std::to_string(reports_.size()));
    if (!writeFileAtomic(base.string() + ".zip", request.body) ||
        !writeFileAtomic(base.string() + ".note", reports_.back().note))
      return refusal(500, "report_not_stored");
  }
  return answer(200, {{"ok", true}, {"id", id}});
}

Response Backend::whoami(const httplib::Request& request) const {
  json out = {{"ip", request.remote_addr}};
  if (auto it = options_.exits.find(request.remote_addr); it != options_.exits.end())
    out["mirtal"] = {{"exit", it->second}};
  return answer(200, out);
}

std::optional<Response> Backend::page(const httplib::Request& request) {
  const std::string& path = request.path;
  std::vector<std::string> logins;
  for (const auto& [login, a] : accounts_) logins.push_back(login);
  if (request.method == "GET" && (path == "/desktop-login" || path == "/telegram-login")) {
    std::string id = request.get_param_value("id");
    if (!logins_.contains(id))
      return html(404, messagePage("Ссылка устарела", "Начните вход в приложении заново."));
    std::string via = path == "/telegram-login" ? "telegram" : request.get_param_value("via");
    return html(200, signInPage(id, via, logins));
  }
  if (request.method == "POST" && path == "/login/confirm") {
    auto it = logins_.find(request.get_param_value("id"));
    std::string login = request.get_param_value("login");
    if (it == logins_.end() || !accounts_.contains(login) ||
        std::chrono::steady_clock::now() > it->second.expires)
      return html(404, messagePage("Ссылка устарела", "Начните вход в приложении заново."));
    it->second.confirmedLogin = login;
    return html(200, messagePage("Готово", "Вход подтверждён. Вернитесь в приложение Миртал VPN."));
  }
  if (path.starts_with("/pay/")) {
    std::string rest = path.substr(5);
    bool confirm = request.method == "POST" && rest.ends_with("/confirm");
    std::string id = confirm ? rest.substr(0, rest.size() - 8) : rest;
    auto it = payments_.find(id);
    if (it == payments_.end())
      return html(404, messagePage("Платёж не найден", "Начните оплату в приложении заново."));
    const Tariff* tariff = findTariff(it->second.tariffId);
    if (!confirm)
      return html(200, paymentPage(id, tariff->title, tariff->priceRub, request.get_param_value("method")));
    if (!it->second.done) {
      it->second.done = true;
      Account& account = accounts_.at(it->second.login);
      auto base = std::max(SystemClock::now(), account.expiresAt.value_or(SystemClock::now()));
      account.expiresAt = base + tariff->days * 24h;
      account.active = true;
      account.isTrial = false;
      account.tariffTitle = tariff->title;
    }
    return html(200, messagePage("Оплата прошла", "Подписка продлена. Вернитесь в приложение Миртал VPN."));
  }
  if (request.method == "GET" && path == "/")
    return html(200, messagePage("Миртал VPN", "Локальный сервис для разработки."));
  return std::nullopt;
}

bool Backend::confirmLogin(const std::string& loginId, const std::string& login) {
  std::lock_guard lock(mu_);
  auto it = logins_.find(loginId);
  if (it == logins_.end() || !accounts_.contains(login)) return false;
  it->second.confirmedLogin = login;
  return true;
}

bool Backend::confirmPayment(const std::string& paymentId) {
  httplib::Request request;
  request.method = "POST";
  request.path = "/pay/" + paymentId + "/confirm";
  auto response = handle(request);
  return response && response->status == 200;
}

bool Backend::updateAccount(const std::string& login, const std::function<void(Account&)>& change) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(login);
  if (it == accounts_.end()) return false;
  change(it->second);
  return true;
}

std::optional<Account> Backend::account(const std::string& login) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(login);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::vector<StoredReport> Backend::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

json Backend::subscription(const Account& account) const {
  bool expired = account.expiresAt && *account.expiresAt <= SystemClock::now();
  return {{"active", account.active && !expired},
          {"is_trial", account.isTrial},
          {"expires_at", account.expiresAt ? json(utcText(*account.expiresAt)) : json(nullptr)},
          {"tariff_title", account.tariffTitle},
          {"device_limit", options_.deviceLimit},
          {"traffic_limit_bytes", account.trafficLimitBytes},
          {"traffic_used_bytes", account.trafficUsedBytes}};
}

json Backend::sessionRecord(const Account& account, const std::string& token) const {
  json record = {
      {"token", token},
      {"user",
       {{"name", account.name},
        {"login", account.login},
        {"telegram_id", account.telegramId ? json(*account.telegramId) : json(nullptr)}}},
      {"subscription", subscription(account)},
      {"trial_available", !account.trialUsed && !account.active},
      {"trial_needs_oauth", false},
      {"trial_purchase_window_hours", 72},
      {"referral",
       {{"link", options_.siteOrigin + "/r/" + std::to_string(account.id)},
        {"percent", 15},
        {"min_withdraw_rub", 500}}},
  };
  if (account.isTrial) {
    if (account.trafficLimitBytes > 0 && account.trafficUsedBytes >= account.trafficLimitBytes)
      record["trial_end_reason"] = "traffic";
    else if (account.expiresAt && *account.expiresAt <= SystemClock::now())
      record["trial_end_reason"] = "expired";
  }
  return record;
}

std::string Backend::newSession(const std::string& login) {
  std::string token = randomHex(24);
  sessions_[token] = login;
  return token;
}

Account* Backend::accountOf(const httplib::Request& request) {
  auto session = sessions_.find(bearerToken(request));
  if (session == sessions_.end()) return nullptr;
  auto it = accounts_.find(session->second);
  return it == accounts_.end() ? nullptr : &it->second;
}

}  // namespace mirtal::devservice
