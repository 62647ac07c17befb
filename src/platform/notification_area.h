#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// How the system knows the program's notifications: the application id (which is also the
// name shown with them), the class that would activate it, its icon file and its executable.
struct ToastRegistration {
  std::string appId;
  std::string activatorClassId;
  std::filesystem::path icon;
  std::filesystem::path executable;
};

using TrayItemId = int;

// The desktop's notification area: one icon with a tooltip and a menu, run by a message loop
// of its own on the thread that calls run(), and the desktop's notifications.
//
// The icon, tooltip, handlers and items are set from onReady or later, from any thread; item
// actions and click handlers run on the loop's thread and must not block it.
class NotificationArea {
 public:
  virtual ~NotificationArea() = default;

  // Runs the loop until quit(); onReady runs on it once, first. An error, at once, when the
  // desktop has no notification area to offer (no session bus, no taskbar window).
  virtual Status run(std::function<void()> onReady) = 0;
  // Ends the loop; before run() it makes run() return at once. Any thread, any number of times.
  virtual void quit() = 0;

  // An icon file's bytes (.ico, several sizes): the image that fits the area best is shown.
  virtual void setIcon(std::string_view ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  virtual void onClick(std::function<void()> action) = 0;
  virtual void onDoubleClick(std::function<void()> action) = 0;
  virtual TrayItemId addItem(const std::string& label, std::function<void()> action) = 0;
  virtual void addSeparator() = 0;
  virtual void setItemLabel(TrayItemId item, const std::string& label) = 0;
  virtual void setItemVisible(TrayItemId item, bool visible) = 0;

  // Whether the desktop shows the icon now. Where it does not, nothing brings back a window
  // hidden to the tray.
  virtual bool shown() const = 0;

  // Makes the program known to the desktop's notifications; needed once per run before toast.
  virtual Status registerToasts(const ToastRegistration& registration) = 0;
  // Shows one notification of the registered program.
  virtual Status toast(const std::string& title, const std::string& body) = 0;
};

// The notification area of the desktop this process runs on.
std::unique_ptr<NotificationArea> systemNotificationArea();

}  // namespace mirtal
