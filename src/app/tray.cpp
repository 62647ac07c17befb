#include "app/tray.h"

#include <cstdio>

#include "core/core.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "util/embedded.h"

namespace mirtal {

namespace fs = std::filesystem;

TrayLook trayLook(const std::string& phase) {
  if (phase == "connected") return {"Отключить VPN", "Миртал VPN — подключено"};
  if (phase == "connecting") return {"Отключить VPN", "Миртал VPN — подключение…"};
  return {"Подключить VPN", "Миртал VPN — отключено"};
}

fs::path trayIconPath() { return coreDir().parent_path() / "icon.ico"; }

std::string_view appIcon() {
  for (const EmbeddedFile& file : assetFiles())
    if (file.path == "icon.ico") return file.data;
  return {};
}

Tray::Tray(NotificationArea& area, TrayLinks links) : area_(area), links_(std::move(links)) {}

Tray::~Tray() { stop(); }

void Tray::startTray() {
  loop_ = std::jthread([this] {
    if (auto ran = area_.run([this] { onReady(); }); !ran)
      std::fprintf(stderr, "mirtalvpn: no tray icon: %s\n", ran.error().text().c_str());
  });
  links_.spawn([this] { setupToasts(); });
}

void Tray::stop() {
  std::call_once(stopped_, [this] {
    area_.quit();
    if (loop_.joinable()) loop_.join();
  });
}

void Tray::onReady() {
  area_.setIcon(appIcon());
  area_.setTooltip("Миртал VPN");
  area_.onClick(links_.showWindow);
  area_.onDoubleClick(links_.showWindow);
  area_.addItem("Открыть Миртал VPN", links_.showWindow);
  const TrayItemId toggle = area_.addItem("Подключить", [this] { onToggle(); });
  area_.addSeparator();
  area_.addItem("Выход", links_.quitApp);
  {
    std::lock_guard lock(mu_);
    toggle_ = toggle;
    ready_ = true;
  }
  syncTray();
}

// On the tray's thread, which must stay free for the next click: the work runs elsewhere, and
// the attempt reports its own errors (no subscription, say) to the state.
void Tray::onToggle() {
  const std::string phase = links_.snapshot().Phase;
  if (phase == "connected" || phase == "connecting")
    links_.spawn(links_.disconnect);
  else
    links_.spawn(links_.connect);
}

void Tray::syncTray() {
  std::lock_guard lock(mu_);
  if (!ready_) return;
  const State state = links_.snapshot();
  const TrayLook look = trayLook(state.Phase);
  area_.setItemLabel(toggle_, look.toggleLabel);
  area_.setTooltip(look.tooltip);
  area_.setItemVisible(toggle_, state.LoggedIn);
}

bool Tray::shown() const { return area_.shown(); }

// The icon is written at every start, so a deleted file comes back with the next run.
void Tray::setupToasts() {
  const fs::path icon = trayIconPath();
  std::error_code ec;
  if (fs::create_directories(icon.parent_path(), ec))
    fs::permissions(icon.parent_path(), fs::perms(0755), fs::perm_options::replace, ec);
  (void)writeFileAtomic(icon, appIcon(), fs::perms(0644));
  (void)area_.registerToasts(ToastRegistration{.appId = std::string(kToastAppId),
                                               .activatorClassId = std::string(kToastActivatorClassId),
                                               .icon = icon,
                                               .executable = executablePath().value_or(fs::path())});
}

}  // namespace mirtal
