// Sign-in, the session and signing out.
#include "account/session.h"

#include "util/jsonread.h"

namespace mirtal {

namespace {

// The session as the page may see it: everything the service sent except the bearer token.
Table withoutToken(Table answer) {
  if (answer.is_object()) answer.erase("token");
  return answer;
}

void applyLocked(State& state, stored& record, const Table& answer) {
  if (std::string fresh = stringAt(answer, "token"); !fresh.empty()) record.Token = fresh;
  state.Session = withoutToken(answer);
  state.LoggedIn = !record.Token.empty();
  state.Error.clear();
}

}  // namespace

Account::Account(StateHub& hub, std::shared_ptr<const API> api, SignInTimings timings, Context life,
                 Spawn spawn, OpenAddress open, AccountEvents events)
    : hub_(hub),
      api_(std::move(api)),
      timings_(timings),
      life_(std::move(life)),
      spawn_(std::move(spawn)),
      open_(std::move(open)),
      events_(std::move(events)) {}

bool Account::isLoggedIn() const {
  return hub_.update([](const State& state, const stored&) { return state.LoggedIn; });
}

Table Account::session() const {
  return hub_.update([](const State& state, const stored&) { return state.Session; });
}

void Account::applySession(const Table& answer) {
  hub_.updateAndSave([&](State& state, stored& record) { applyLocked(state, record, answer); });
  events_.sessionApplied();
}

bool Account::applySessionFor(const std::string& bearer, const Table& answer) {
  bool current = false;
  hub_.updateAndSave([&](State& state, stored& record) {
    current = record.Token == bearer;
    if (current) applyLocked(state, record, answer);
  });
  if (current) events_.sessionApplied();
  return current;
}

void Account::dropSessionOf(const std::string& bearer) {
  hub_.updateAndSave([&](State& state, stored& record) {
    if (record.Token != bearer) return;
    record = stored{.HideAV = record.HideAV};
    state.LoggedIn = false;
    state.Session = nullptr;
    state.Servers = {};
    state.ServerID.clear();
    state.Notices = {};
    state.Unread = 0;
  });
}

Status Account::refreshSession() {
  std::string bearer = hub_.token();
  Reply reply = api_->Session(life_, bearer);
  if (!reply) return fail(*reply.error);
  applySessionFor(bearer, tableOf(reply));
  return {};
}

Status Account::loginPassword(const std::string& login, const std::string& password) {
  Reply reply = api_->Login(life_, login, password);
  if (!reply) return fail(*reply.error);
  applySession(tableOf(reply));
  return {};
}

Status Account::registerPassword(const std::string& login, const std::string& password,
                                 const std::string& name) {
  Reply reply = api_->Register(life_, login, password, name);
  if (!reply) return fail(*reply.error);
  applySession(tableOf(reply));
  return {};
}

std::string Account::browserLogin(const std::string& provider) {
  if (provider == "google" || provider == "yandex")
    return startLogin(api_->DesktopLoginStart(life_), "url", provider, "&via=" + provider,
                      &API::DesktopLoginPoll);
  return startLogin(api_->DesktopLoginStart(life_), "url", "site", "", &API::DesktopLoginPoll);
}

std::string Account::telegramLogin() {
  return startLogin(api_->TelegramLoginStart(life_), "bot_url", "telegram", "", &API::TelegramLoginPoll);
}

std::string Account::startLogin(const Reply& started, const char* linkKey, const std::string& via,
                                const std::string& linkSuffix, LoginPoll poll) {
  if (!started) return hub_.setError(*started.error);
  Table answer = tableOf(started);
  std::string loginId = stringAt(answer, "login_id");
  std::string link = stringAt(answer, linkKey);
  if (loginId.empty() || link.empty()) return hub_.setError(Error::api("network"));
  link += linkSuffix;
  {
    std::lock_guard lock(loginMu_);
    loginId_ = loginId;
    loginLink_ = link;
    hub_.update([&](State& state, stored&) {
      state.BrowserOn = true;
      state.LoginVia = via;
      state.Error.clear();
    });
  }
  open_(link);
  hub_.emit();
  spawn_([this, loginId, poll] { pollLogin(loginId, poll); });
  return "";
}

void Account::showLoginEnded(const char* error) {
  hub_.update([&](State& state, stored&) {
    state.BrowserOn = false;
    state.LoginVia.clear();
    if (*error) state.Error = error;
  });
}

bool Account::endLogin(const std::string& loginId, const char* error) {
  std::lock_guard lock(loginMu_);
  if (loginId_ != loginId) return false;
  loginId_.clear();
  showLoginEnded(error);
  return true;
}

void Account::pollLogin(const std::string& loginId, LoginPoll poll) {
  auto deadline = std::chrono::steady_clock::now() + timings_.pollFor;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!life_.sleepFor(timings_.pollEvery)) return;
    {
      std::lock_guard lock(loginMu_);
      if (loginId_ != loginId) return;
    }
    Reply reply = (api_.get()->*poll)(life_, loginId);
    if (reply) {
      Table answer = tableOf(reply);
      if (auto pending = answer.find("pending"); pending != answer.end() && *pending == true) continue;
      // A cancel or a newer attempt during the request wins: this one may no longer finish.
      if (!endLogin(loginId)) return;
      applySession(answer);
      events_.signedInElsewhere();
      return;
    }
    if (life_.done()) return;
    std::string code = errorCode(*reply.error);
    if (code == "expired_code" || code == "invalid_code") break;
  }
  if (endLogin(loginId, "expired_code")) hub_.emit();
}

void Account::reopenLogin() {
  std::string link;
  {
    std::lock_guard lock(loginMu_);
    link = loginLink_;
  }
  if (!link.empty()) open_(link);
}

void Account::cancelBrowserLogin() {
  {
    std::lock_guard lock(loginMu_);
    loginId_.clear();
    showLoginEnded("");
  }
  hub_.emit();
}

// Signing out never waits for the network: the session ends here at once, and the service
// hears of it in the background with the token that was current.
void Account::logout() {
  std::string bearer = hub_.token();
  dropSessionOf(bearer);
  hub_.emit();
  if (!bearer.empty()) spawn_([api = api_, life = life_, bearer] { (void)api->Logout(life, bearer); });
}

}  // namespace mirtal
