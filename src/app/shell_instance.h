#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/shell.h"
#include "platform/instance.h"

namespace mirtal {

// What every system's shell does alike around its window: the single-instance lock, later
// launches, and the page's address when there is no window.

// MIRTAL_SHELL=headless: no window, whatever the desktop offers.
bool headlessRequested();

// Without a window the page is opened from this address: on standard output, and in the file
// named by MIRTAL_UI_URL_FILE for a test to read. The code in it is spent by the first
// browser that opens it.
Status announceAddress(const std::string& address);

// The running shell's side of later launches. Each one runs the second-instance hook (with a
// window, the hook brings it forward). Without a window the user asked for the page again,
// having lost or spent its address, so a new one is announced as the first was and told to
// that launch.
class LaterLaunches {
 public:
  explicit LaterLaunches(const ShellOptions& options) : options_(options) {}

  // From now on later launches get new addresses of the page from the bridge.
  void announceFrom(Bridge& bridge);
  // No more addresses: the bridge is about to stop.
  void close();
  // On the instance lock's thread: what to tell the later launch ("" for nothing).
  std::string take(Launch later);

 private:
  const ShellOptions& options_;
  std::mutex mu_;
  Bridge* announcing_ = nullptr;  // set while there is no window and the bridge serves
};

// runShell's frame: claims the single-instance lock and runs `run` as the instance, later
// launches going to `later`; or hands this launch to the running instance, prints what it
// said, and returns success.
Status runAsInstance(const ShellOptions& options, const std::vector<std::string>& args, LaterLaunches& later,
                     const std::function<Status()>& run);

}  // namespace mirtal
