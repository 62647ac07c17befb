// Sign-in, the session and signing out: the account side of App.
#include "account/answers.h"
#include "app/app.h"

namespace mirtal {

nlohmann::json App::session() {
  std::lock_guard lock(mu);
  return state.Session;
}

bool App::isLoggedIn() {
  std::lock_guard lock(mu);
  return state.LoggedIn;
}

std::string App::token() {
  std::lock_guard lock(mu);
  return store.Token;
}

void App::applySession(const Table& record) {
  {
    std::lock_guard lock(mu);
    if (std::string fresh = stringAt(record, "token"); !fresh.empty()) {
      store.Token = fresh;
      deps.store.save(store);
    }
    state.Session = record;
    state.LoggedIn = !store.Token.empty();
    state.Error.clear();
  }
  spawn([this] { checkInbox(); });
}

void App::dropSession() {
  std::lock_guard lock(mu);
  store = stored{.HideAV = store.HideAV};
  deps.store.save(store);
  state.LoggedIn = false;
  state.Session = nullptr;
  state.Servers.clear();
  state.ServerID.clear();
}

Status App::refreshSession() {
  Reply reply = deps.api->Session(life, token());
  if (!reply) return fail(*reply.error);
  applySession(tableOf(reply));
  return {};
}

std::string App::LoginPassword(std::string loginName, std::string password) {
  Reply reply = deps.api->Login(life, loginName, password);
  if (!reply) return setError(*reply.error);
  applySession(tableOf(reply));
  (void)loadServers();
  emit();
  return "";
}

std::string App::RegisterPassword(std::string loginName, std::string password, std::string name) {
  Reply reply = deps.api->Register(life, loginName, password, name);
  if (!reply) return setError(*reply.error);
  applySession(tableOf(reply));
  emit();
  return "";
}

std::string App::BrowserLogin(std::string provider) {
  if (provider == "google" || provider == "yandex")
    return startLogin(deps.api->DesktopLoginStart(life), "url", provider, "&via=" + provider, &API::DesktopLoginPoll);
  return startLogin(deps.api->DesktopLoginStart(life), "url", "site", "", &API::DesktopLoginPoll);
}

std::string App::TelegramLogin() {
  return startLogin(deps.api->TelegramLoginStart(life), "bot_url", "telegram", "", &API::TelegramLoginPoll);
}

std::string App::startLogin(const Reply& started, const char* linkKey, const std::string& via,
                            const std::string& linkSuffix, LoginPoll poll) {
  if (!started) return setError(*started.error);
  Table answer = tableOf(started);
  std::string loginId = stringAt(answer, "login_id");
  std::string link = stringAt(answer, linkKey);
  if (loginId.empty() || link.empty()) return setError(Error::api("network"));
  link += linkSuffix;
  {
    std::lock_guard lock(mu);
    login = loginId;
    loginLink = link;
    state.BrowserOn = true;
    state.LoginVia = via;
    state.Error.clear();
  }
  openInDefaultBrowser(link);
  emit();
  spawn([this, loginId, poll] { pollLogin(loginId, poll); });
  return "";
}

void App::endLoginLocked() {
  login.clear();
  state.BrowserOn = false;
  state.LoginVia.clear();
}

void App::pollLogin(const std::string& loginId, LoginPoll poll) {
  auto deadline = std::chrono::steady_clock::now() + deps.timings.loginPollFor;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!life.sleepFor(deps.timings.loginPollEvery)) return;
    {
      std::lock_guard lock(mu);
      if (login != loginId) return;
    }
    Reply reply = (deps.api.get()->*poll)(life, loginId);
    if (reply) {
      Table answer = tableOf(reply);
      if (auto pending = answer.find("pending"); pending != answer.end() && *pending == true) continue;
      {
        std::lock_guard lock(mu);
        // A cancel or a newer attempt during the request wins: this one may no longer finish.
        if (login != loginId) return;
        endLoginLocked();
      }
      applySession(answer);
      (void)loadServers();
      emit();
      showWindow();
      return;
    }
    std::string code = errorCode(*reply.error);
    if (code == "expired_code" || code == "invalid_code") break;
  }
  {
    std::lock_guard lock(mu);
    if (login != loginId) return;
    endLoginLocked();
    state.Error = "expired_code";
  }
  emit();
}

void App::ReopenLogin() {
  std::string link;
  {
    std::lock_guard lock(mu);
    link = loginLink;
  }
  if (!link.empty()) openInDefaultBrowser(link);
}

void App::CancelBrowserLogin() {
  {
    std::lock_guard lock(mu);
    endLoginLocked();
  }
  emit();
}

// Signing out never waits for the network: the session ends here at once, and the service
// hears of it in the background with the token that was current.
void App::Logout() {
  std::string bearer = token();
  {
    std::lock_guard lock(mu);
    state.Notices.clear();
    state.Unread = 0;
  }
  dropSession();
  emit();
  if (!bearer.empty()) spawn([this, bearer] { (void)deps.api->Logout(life, bearer); });
}

std::string App::Refresh() {
  if (auto refreshed = refreshSession(); !refreshed) return setError(refreshed.error());
  (void)loadServers();
  emit();
  return "";
}

}  // namespace mirtal
