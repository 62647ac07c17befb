#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/notification_area.h"
#include "state/state.h"
#include "util/error.h"
#include "util/tasks.h"

namespace mirtal {

// The name the desktop shows with the program's notifications, and its toast identity.
inline constexpr std::string_view kToastAppId = "Миртал VPN";
inline constexpr std::string_view kToastActivatorClassId = "{6F2C9A41-3B7E-4C55-9D3A-6C1E8B2F4A17}";

// What the tray shows for a phase.
struct TrayLook {
  std::string toggleLabel;
  std::string tooltip;
};
TrayLook trayLook(const std::string& phase);

// Where the toast icon is written: beside the core folder in the user's cache folder.
std::filesystem::path trayIconPath();

// The program's icon, as the executable carries it (assets/icon.ico).
std::string_view appIcon();

// What the tray's menu and icon do, and what they read.
struct TrayLinks {
  std::function<State()> snapshot;
  std::function<void()> showWindow;
  std::function<void()> quitApp;
  std::function<void()> connect;     // a TUN-mode attempt, as the page's Connect
  std::function<void()> disconnect;  // as the page's Disconnect
  Spawn spawn;
};

// The tray glue: keeps the notification area's icon, tooltip and menu in step with the state,
// and shows the program's toasts.
class Tray {
 public:
  Tray(NotificationArea& area, TrayLinks links);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Starts the area's loop on a thread of its own, and the toast set-up as a background task.
  void startTray();
  // Ends the loop and waits for its thread; once, later calls do nothing.
  void stop();
  // Brings the tooltip and the toggle item in line with the state; nothing before the ready
  // handler has run.
  void syncTray();
  // Whether the icon is on the desktop now, so that a hidden window can be brought back.
  bool shown() const;

 private:
  void onReady();
  void onToggle();
  void setupToasts();

  NotificationArea& area_;
  TrayLinks links_;
  std::jthread loop_;
  std::once_flag stopped_;

  std::mutex mu_;  // taken before the state lock
  TrayItemId toggle_ = 0;
  bool ready_ = false;
};

}  // namespace mirtal
