#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "util/context.h"

namespace mirtal {

// The parts of the browser and Telegram sign-in that need no application state.

struct BrowserLoginLink {
  std::string link;
  std::string via;  // "google", "yandex" or "site"
};

// The service's sign-in link for a provider: "google" and "yandex" go straight to that
// provider ("&via=" is added: the link already carries a query); anything else is "site".
BrowserLoginLink browserLoginLink(std::string_view serviceLink, std::string_view provider);

struct LoginPollTiming {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds limit{600'000};
};

enum class LoginPollEnd {
  signedIn,   // the session record is in LoginPollResult::session
  expired,    // the time ran out, or the service called the code expired or invalid
  abandoned,  // the attempt was cancelled or replaced, or ctx ended: change nothing
};

struct LoginPollResult {
  LoginPollEnd end = LoginPollEnd::expired;
  Table session;
};

// Polls a sign-in until the user confirms it or it expires. current() tells whether this
// attempt is still the one the client waits for; it is asked before every request, so a
// cancelled or replaced attempt ends without a word. Other errors (no connection, a server
// error) are ignored until the time runs out.
LoginPollResult pollLogin(const Context& ctx, const std::function<Reply()>& poll,
                          const std::function<bool()>& current, LoginPollTiming timing = {});

}  // namespace mirtal
