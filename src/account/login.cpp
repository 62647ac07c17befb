#include "account/login.h"

namespace mirtal {

BrowserLoginLink browserLoginLink(std::string_view serviceLink, std::string_view provider) {
  if (provider == "google" || provider == "yandex")
    return {std::string(serviceLink) + "&via=" + std::string(provider), std::string(provider)};
  return {std::string(serviceLink), "site"};
}

LoginPollResult pollLogin(const Context& ctx, const std::function<Reply()>& poll,
                          const std::function<bool()>& current, LoginPollTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ctx.sleepFor(timing.interval) || !current()) return {LoginPollEnd::abandoned, {}};
    Reply reply = poll();
    if (!reply.error) {
      if (reply.table->value("pending", Table()) == Table(true)) continue;
      return {LoginPollEnd::signedIn, std::move(*reply.table)};
    }
    std::string code = errorCode(*reply.error);
    if (code == "expired_code" || code == "invalid_code") break;
  }
  return {LoginPollEnd::expired, {}};
}

}  // namespace mirtal
