#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "account/session.h"
#include "api/api.h"
#include "platform/browser.h"
#include "state/hub.h"
#include "util/context.h"
#include "util/tasks.h"

namespace mirtal {

// What tells whether a payment has taken effect: the compact JSON list of the subscription's
// "expires_at", "tariff_title" and "device_limit" (a missing one as null); "" without a
// subscription object.
std::string subscriptionKey(const Table& session);

// Whether the session's "subscription" → "active" is the boolean true: the one case in which a
// launch with --connect connects by itself.
bool subscriptionActive(const Table& session);

// How long a payment is watched for after its page opened.
struct PaymentTimings {
  int checks = 60;
  std::chrono::milliseconds checkEvery{5'000};
};

// Trial, promo codes, tariffs and payment, devices. The service holds all subscription
// logic; its answers go to the page as they came.
class Subscription {
 public:
  // changed runs once a watched payment has changed the subscription.
  Subscription(StateHub& hub, std::shared_ptr<const API> api, PaymentTimings timings, Context life,
               Spawn spawn, OpenAddress open, Account& account, std::function<void()> changed);

  Status takeTrial();
  Table applyPromo(const std::string& code);
  Table catalog();
  Table devices();
  // Opens the payment page and watches for the payment in the background; the error code, or "".
  std::string pay(const std::string& tariffId, const std::string& method);
  // Frees the device slots; a device-limit error on the page goes with them.
  Status resetDevices();

 private:
  void watchPayment();

  StateHub& hub_;
  std::shared_ptr<const API> api_;
  PaymentTimings timings_;
  Context life_;
  Spawn spawn_;
  OpenAddress open_;
  Account& account_;
  std::function<void()> changed_;
};

}  // namespace mirtal
