#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/api.h"
#include "platform/browser.h"
#include "state/hub.h"
#include "util/context.h"
#include "util/error.h"
#include "util/tasks.h"

namespace mirtal {

// How often a browser or bot sign-in is polled, and for how long.
struct SignInTimings {
  std::chrono::milliseconds pollEvery{2'000};
  std::chrono::milliseconds pollFor{600'000};
};

// What the account tells whoever runs the flows that follow a session.
struct AccountEvents {
  // A session answer has been applied (sign-in, refresh, trial).
  std::function<void()> sessionApplied;
  // A browser or bot sign-in finished in the background.
  std::function<void()> signedInElsewhere;
};

// Sign-in, the session and signing out. The session the page sees never carries the token.
class Account {
 public:
  Account(StateHub& hub, std::shared_ptr<const API> api, SignInTimings timings, Context life, Spawn spawn,
          OpenAddress open, AccountEvents events);

  bool isLoggedIn() const;
  // The session's subscription as the service last described it (object or null).
  Table session() const;

  // Applies a session answer: its token, when it has one, replaces the stored one.
  void applySession(const Table& answer);
  // The same, only while bearer is still the current token: an answer that comes back after
  // a sign-out or another sign-in must not bring the old session back.
  bool applySessionFor(const std::string& bearer, const Table& answer);
  // Forgets the session, keeping only the antivirus choice; only while bearer is current.
  void dropSessionOf(const std::string& bearer);
  // Asks the service for the current token's session and applies it.
  Status refreshSession();

  Status loginPassword(const std::string& login, const std::string& password);
  Status registerPassword(const std::string& login, const std::string& password, const std::string& name);
  // Opens the sign-in page and polls in the background; the error code, or "".
  std::string browserLogin(const std::string& provider);
  std::string telegramLogin();
  void reopenLogin();
  void cancelBrowserLogin();
  void logout();

 private:
  using LoginPoll = Reply (API::*)(const Context&, std::string_view) const;
  std::string startLogin(const Reply& started, const char* linkKey, const std::string& via,
                         const std::string& linkSuffix, LoginPoll poll);
  void pollLogin(const std::string& loginId, LoginPoll poll);
  // Ends the sign-in attempt loginId unless another one replaced it; false when it had.
  bool endLogin(const std::string& loginId, const char* error = "");
  void showLoginEnded(const char* error);  // loginMu_ held

  StateHub& hub_;
  std::shared_ptr<const API> api_;
  SignInTimings timings_;
  Context life_;
  Spawn spawn_;
  OpenAddress open_;
  AccountEvents events_;

  std::mutex loginMu_;
  std::string loginId_;
  std::string loginLink_;
};

}  // namespace mirtal
