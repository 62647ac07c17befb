#pragma once

#include <string>

#include "api/api.h"

namespace mirtal {

// What tells whether a payment has taken effect: the compact JSON of the subscription's
// "expires_at", "tariff_title" and "device_limit" (null for a missing one), or "" when the
// session record has no "subscription" object. Two keys are compared as texts.
std::string subscriptionKey(const Table& session);

}  // namespace mirtal
