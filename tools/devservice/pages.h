#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirtal::devservice {

// The few web pages of the fake service's site: what the user sees in the browser during
// a browser or Telegram sign-in and a payment.

std::string htmlEscape(std::string_view text);

// The sign-in confirmation: one button per seeded account.
std::string signInPage(std::string_view loginId, std::string_view via, const std::vector<std::string>& logins);
std::string paymentPage(std::string_view paymentId, std::string_view tariffTitle, int priceRub,
                        std::string_view method);
std::string messagePage(std::string_view title, std::string_view text);

}  // namespace mirtal::devservice
