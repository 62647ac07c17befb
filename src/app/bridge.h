#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/shell.h"
#include "util/embedded.h"
#include "util/error.h"

namespace mirtal {

struct BridgeOptions {
  std::span<const EmbeddedFile> assets;  // served as the site root
  std::vector<BoundMethod> methods;
  // Puts text on the system clipboard; false, or unset, where the shell has none (the page
  // then uses the browser's own).
  std::function<bool(const std::string& text)> writeClipboard;
  // How often an idle event stream carries a comment, so a reader that went away is noticed.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(15);
};

// The loopback HTTP server between the page and the bound object. It serves the page's files
// with the shell's runtime added, runs the page's method calls (concurrently: a call may
// block for seconds) and streams events to it. Only the window that was opened with the
// one-time code can drive it: bridge requests need the session cookie that the code is traded
// for, the exact Host 127.0.0.1:<port>, and for calls the same Origin.
class Bridge {
 public:
  // Starts serving on 127.0.0.1 at a port the system picks.
  static Result<std::unique_ptr<Bridge>> start(BridgeOptions options);

  virtual ~Bridge() = default;

  virtual int port() const = 0;
  // "http://127.0.0.1:<port>"
  virtual std::string origin() const = 0;
  // The address the window opens: the origin with the one-time code.
  virtual std::string launchAddress() const = 0;
  // A new one-time address for a browser that comes later; the code of the address before
  // it opens nothing any more, spent or not.
  virtual Result<std::string> renewLaunchAddress() = 0;
  // Sends an event with one argument to every open event stream.
  virtual void emit(const std::string& name, const JsonText& payload) = 0;
  // Ends the event streams and stops serving; returns once no request runs any more.
  virtual void stop() = 0;
};

// Runs action once the answer to the page's call that this thread is handling has been sent,
// so that a call which ends the client still gets its answer; at once on any other thread.
void afterAnswer(std::function<void()> action);

}  // namespace mirtal
