// Trial, promo codes, tariffs and payment, devices and support links: the subscription side
// of App. The service holds all subscription logic; answers go to the page as they came.
#include "account/subscription.h"

#include "account/answers.h"
#include "app/app.h"

namespace mirtal {

namespace {

Table answerOrError(const Reply& reply) {
  if (!reply) return Table{{"error", errorCode(*reply.error)}};
  return tableOf(reply);
}

}  // namespace

std::string subscriptionKey(const Table& session) {
  if (!session.is_object()) return "";
  auto sub = session.find("subscription");
  if (sub == session.end() || !sub->is_object()) return "";
  auto value = [&](const char* key) {
    auto it = sub->find(key);
    return it == sub->end() ? Table(nullptr) : *it;
  };
  return Table::array({value("expires_at"), value("tariff_title"), value("device_limit")}).dump();
}

bool subscriptionActive(const Table& session) {
  if (!session.is_object()) return false;
  auto sub = session.find("subscription");
  if (sub == session.end() || !sub->is_object()) return false;
  auto active = sub->find("active");
  return active != sub->end() && *active == true;
}

std::string App::TakeTrial() {
  Reply reply = deps.api->Trial(life, token());
  if (!reply) return setError(*reply.error);
  applySession(tableOf(reply));
  (void)loadServers();
  emit();
  return "";
}

Table App::ApplyPromo(std::string code) { return answerOrError(deps.api->Promo(life, token(), code)); }

Table App::Catalog() { return answerOrError(deps.api->Catalog(life, token())); }

Table App::Devices() { return answerOrError(deps.api->Devices(life, token())); }

std::string App::Pay(std::string tariffId, std::string method) {
  Reply reply = deps.api->Pay(life, token(), tariffId, method);
  if (!reply) return setError(*reply.error);
  if (std::string link = stringAt(tableOf(reply), "pay_url"); !link.empty()) {
    openInDefaultBrowser(link);
    spawn([this] { waitPayment(); });
  }
  return "";
}

void App::waitPayment() {
  for (int check = 0; check < deps.timings.paymentChecks; ++check) {
    if (!life.sleepFor(deps.timings.paymentCheckEvery)) return;
    std::string before = subscriptionKey(session());
    if (!refreshSession()) continue;
    if (subscriptionKey(session()) != before) {
      (void)loadServers();
      emit();
      return;
    }
  }
}

std::string App::ResetDevices() {
  Reply reply = deps.api->ResetDevices(life, token());
  if (!reply) return errorCode(*reply.error);
  {
    std::lock_guard lock(mu);
    if (state.Error == "device_limit") {
      state.Error.clear();
      if (state.Phase == "error") state.Phase = "idle";
    }
  }
  (void)loadServers();
  emit();
  return "";
}

void App::OpenSupport() { openInDefaultBrowser(deps.api->settings().supportLink); }

void App::OpenURL(std::string address) { openInDefaultBrowser(address); }

}  // namespace mirtal
