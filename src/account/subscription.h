#pragma once

#include <string>

#include "api/api.h"

namespace mirtal {

// What tells whether a payment has taken effect: the compact JSON list of the subscription's
// "expires_at", "tariff_title" and "device_limit" (a missing one as null); "" without a
// subscription object.
std::string subscriptionKey(const Table& session);

}  // namespace mirtal
