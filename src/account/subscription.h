#pragma once

#include <string>

#include "api/api.h"

namespace mirtal {

// What tells whether a payment has taken effect: the compact JSON list of the subscription's
// "expires_at", "tariff_title" and "device_limit" (a missing one as null); "" without a
// subscription object.
std::string subscriptionKey(const Table& session);

// Whether the session's "subscription" → "active" is the boolean true: the one case in which a
// launch with --connect connects by itself.
bool subscriptionActive(const Table& session);

}  // namespace mirtal
