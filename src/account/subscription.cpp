// Trial, promo codes, tariffs and payment, devices.
#include "account/subscription.h"

#include "util/jsonread.h"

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

Subscription::Subscription(StateHub& hub, std::shared_ptr<const API> api, PaymentTimings timings,
                           Context life, Spawn spawn, OpenAddress open, Account& account,
                           std::function<void()> changed)
    : hub_(hub),
      api_(std::move(api)),
      timings_(timings),
      life_(std::move(life)),
      spawn_(std::move(spawn)),
      open_(std::move(open)),
      account_(account),
      changed_(std::move(changed)) {}

Status Subscription::takeTrial() {
  std::string bearer = hub_.token();
  Reply reply = api_->Trial(life_, bearer);
  if (!reply) return fail(*reply.error);
  account_.applySessionFor(bearer, tableOf(reply));
  return {};
}

Table Subscription::applyPromo(const std::string& code) {
  return answerOrError(api_->Promo(life_, hub_.token(), code));
}

Table Subscription::catalog() { return answerOrError(api_->Catalog(life_, hub_.token())); }

Table Subscription::devices() { return answerOrError(api_->Devices(life_, hub_.token())); }

std::string Subscription::pay(const std::string& tariffId, const std::string& method) {
  Reply reply = api_->Pay(life_, hub_.token(), tariffId, method);
  if (!reply) return hub_.setError(*reply.error);
  if (std::string link = stringAt(tableOf(reply), "pay_url"); !link.empty()) {
    open_(link);
    spawn_([this] { watchPayment(); });
  }
  return "";
}

void Subscription::watchPayment() {
  for (int check = 0; check < timings_.checks; ++check) {
    if (!life_.sleepFor(timings_.checkEvery)) return;
    std::string before = subscriptionKey(account_.session());
    if (!account_.refreshSession()) continue;
    if (subscriptionKey(account_.session()) != before) {
      changed_();
      return;
    }
  }
}

Status Subscription::resetDevices() {
  Reply reply = api_->ResetDevices(life_, hub_.token());
  if (!reply) return fail(*reply.error);
  hub_.update([](State& state, stored&) {
    if (state.Error != "device_limit") return;
    state.Error.clear();
    if (state.Phase == "error") state.Phase = "idle";
  });
  return {};
}

}  // namespace mirtal
