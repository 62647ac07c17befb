#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace mirtal {

// The page's window on Windows is a browser's, on the loopback bridge like every browser
// (docs/arch/shell.md explains why there is no WebView2): Microsoft Edge in app mode when
// it is installed, else the default browser. Every window opens a one-time address of its
// own. Every call is made on the shell's main thread.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Brings the page's window forward, or opens a new one at a fresh one-time address.
  virtual Status show() = 0;
  virtual void unminimise() = 0;
  // Closes the page's windows, as their close button does.
  virtual void close() = 0;
};

// A one-time address of the page that no window has opened yet.
using FreshAddress = std::function<Result<std::string>()>;

struct PageWindowLook {
  int width = 0, height = 0;
  bool darkTheme = false;
};

// msedge.exe as App Paths names it (for the user, then for the machine), else where its
// installer puts it under Program Files; nothing when Edge is not installed.
std::optional<std::filesystem::path> findEdge();

// Edge in app mode: a window with no tabs or address bar, its own browser profile in
// `profile`, its processes ended with this object (or with this process). `onClosed` runs, on
// a thread of the window, when the user has closed the last window.
std::unique_ptr<PageWindow> edgeAppWindow(std::filesystem::path edge, std::filesystem::path profile,
                                          PageWindowLook look, FreshAddress fresh, std::function<void()> onClosed);

// A tab of the default browser: it is the user's, so it is never brought forward, watched
// or closed; show opens another.
std::unique_ptr<PageWindow> browserPageWindow(FreshAddress fresh);

}  // namespace mirtal
