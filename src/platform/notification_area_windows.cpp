// The notification area of Windows: a Shell_NotifyIcon icon owned by a hidden window of its
// own thread, its menu shown with TrackPopupMenu, and toasts as the icon's balloons, which
// Windows 10 and later show as toasts of the application whose id the process carries
// (docs/architecture.md says why there is no Windows.UI.Notifications here).
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/notification_area.h"
#include "platform/values.h"
#include "platform/win32_windows.h"
#include "util/ico.h"
#include "util/utf8.h"

namespace mirtal {

namespace {

constexpr wchar_t kTrayClass[] = L"MirtalVPNTray";
constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kRefresh = WM_APP + 2;      // the tooltip or the icon changed
constexpr UINT kQuit = WM_APP + 3;

// The text cut to fit a fixed field of the notification data, ending with its null.
template <std::size_t N>
void copyText(wchar_t (&field)[N], const std::string& utf8) {
  const std::wstring text = wideFromUtf8(utf8).value_or(L"");
  std::size_t length = std::min(text.size(), N - 1);
  if (length < text.size() && length > 0 && IS_HIGH_SURROGATE(text[length - 1])) --length;
  std::copy_n(text.data(), length, field);
  field[length] = L'\0';
}

// The icon file's image nearest the size, as a Windows icon; none for a file it cannot read.
HICON iconOfSize(std::string_view ico, int size) {
  auto images = icoImages(ico);
  const IcoImage* image = images ? closestIcoImage(*images, size) : nullptr;
  if (!image) return nullptr;
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(image->data.data())),
                                  static_cast<DWORD>(image->data.size()), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

class WindowsNotificationArea final : public NotificationArea {
 public:
  ~WindowsNotificationArea() override {
    if (smallIcon_) DestroyIcon(smallIcon_);
    if (largeIcon_) DestroyIcon(largeIcon_);
  }

  Status run(std::function<void()> onReady) override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return {};
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // It hears the taskbar's TaskbarCreated broadcast after Explorer restarts.
    HWND window = createHiddenWindow(kTrayClass, onMessage, this);
    if (!window) return fail(lastWindowsError("no_tray: the tray's window"));
    {
      std::lock_guard lock(mu_);
      window_ = window;
      if (quit_) PostMessageW(window, kQuit, 0, 0);
    }
    onReady();
    addIcon();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return {};
  }

  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    if (window_) PostMessageW(window_, kQuit, 0, 0);
  }

  void setIcon(std::string_view ico) override {
    HICON small = iconOfSize(ico, GetSystemMetrics(SM_CXSMICON));
    HICON large = iconOfSize(ico, GetSystemMetrics(SM_CXICON));
    {
      std::lock_guard lock(mu_);
      std::swap(small, smallIcon_);
      std::swap(large, largeIcon_);
    }
    refresh();
    // The taskbar has copied the old images by the time the refresh is through.
    if (small) DestroyIcon(small);
    if (large) DestroyIcon(large);
  }

  void setTooltip(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = text;
    }
    refresh();
  }

  void onClick(std::function<void()> action) override {
    std::lock_guard lock(mu_);
    click_ = std::move(action);
  }

  void onDoubleClick(std::function<void()> action) override {
    std::lock_guard lock(mu_);
    doubleClick_ = std::move(action);
  }

  TrayItemId addItem(const std::string& label, std::function<void()> action) override {
    std::lock_guard lock(mu_);
    items_.push_back({label, true, std::move(action)});
    return static_cast<TrayItemId>(items_.size()) - 1;
  }

  void addSeparator() override {
    std::lock_guard lock(mu_);
    items_.push_back({});
  }

  void setItemLabel(TrayItemId item, const std::string& label) override {
    std::lock_guard lock(mu_);
    if (item >= 0 && static_cast<std::size_t>(item) < items_.size()) items_[item].label = label;
  }

  void setItemVisible(TrayItemId item, bool visible) override {
    std::lock_guard lock(mu_);
    if (item >= 0 && static_cast<std::size_t>(item) < items_.size()) items_[item].visible = visible;
  }

  bool shown() const override { return shown_; }

  // The balloons carry the process's application id, under which the registry gives Windows
  // the name and the icon to show with them.
  Status registerToasts(const ToastRegistration& registration) override {
    auto appId = wideFromUtf8(registration.appId);
    if (!appId) return fail(appId.error());
    if (HRESULT result = SetCurrentProcessExplicitAppUserModelID(appId->c_str()); FAILED(result))
      return fail(windowsError("no_notifications: the application id", static_cast<DWORD>(result)));
    auto key = systemValueStore()->openKey(Hive::currentUser, "Software\\Classes\\AppUserModelId\\" + registration.appId,
                                           ValueAccess::readWrite);
    if (!key) return fail(key.error());
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"DisplayName", registration.appId},
                                      {"IconUri", utf8FromPath(registration.icon)},
                                      {"CustomActivator", registration.activatorClassId}})
      if (auto written = (*key)->writeString(name, value); !written) return written;
    return {};
  }

  Status toast(const std::string& title, const std::string& body) override {
    NOTIFYICONDATAW data = iconData();
    if (!shown_) return fail("no_notifications: no notification area");
    data.uFlags = NIF_INFO;
    copyText(data.szInfoTitle, title);
    copyText(data.szInfo, body);
    data.dwInfoFlags = NIIF_NOSOUND;
    {
      std::lock_guard lock(mu_);
      if (largeIcon_) {
        data.dwInfoFlags |= NIIF_USER | NIIF_LARGE_ICON;
        data.hBalloonIcon = largeIcon_;
      }
      if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail(lastWindowsError("no_notifications: the balloon"));
    }
    return {};
  }

 private:
  struct Item {
    std::string label;  // empty: a separator
    bool visible = true;
    std::function<void()> action;
  };

  NOTIFYICONDATAW iconData() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    std::lock_guard lock(mu_);
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  void refresh() {
    std::lock_guard lock(mu_);
    if (window_) PostMessageW(window_, kRefresh, 0, 0);
  }

  // On the tray's thread, at the start and whenever the taskbar is made anew; the icon waits
  // for a taskbar that is not there yet.
  void addIcon() {
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_MESSAGE;
    data.uCallbackMessage = kIconMessage;
    fillLook(data);
    shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (!shown_) return;
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }

  void fillLook(NOTIFYICONDATAW& data) {
    std::lock_guard lock(mu_);
    data.uFlags |= NIF_TIP | NIF_SHOWTIP | (smallIcon_ ? NIF_ICON : 0);
    data.hIcon = smallIcon_;
    copyText(data.szTip, tooltip_);
  }

  void showMenu(HWND window) {
    std::vector<std::function<void()>> actions;
    HMENU menu = CreatePopupMenu();
    {
      std::lock_guard lock(mu_);
      for (const Item& item : items_) {
        if (!item.visible) continue;
        if (item.label.empty()) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
          continue;
        }
        actions.push_back(item.action);
        AppendMenuW(menu, MF_STRING, actions.size(), wideFromUtf8(item.label).value_or(L"").c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
    SetForegroundWindow(window);
    const UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window,
                                       nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen > 0 && chosen <= actions.size()) actions[chosen - 1]();
  }

  void runHandler(std::function<void()> WindowsNotificationArea::*handler) {
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      action = this->*handler;
    }
    if (action) action();
  }

  static LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE)
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* self = reinterpret_cast<WindowsNotificationArea*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    if (message == self->taskbarCreated_) {
      self->addIcon();
      return 0;
    }
    switch (message) {
      case kIconMessage:
        switch (LOWORD(lParam)) {
          case WM_LBUTTONUP:
            self->runHandler(&WindowsNotificationArea::click_);
            break;
          case WM_LBUTTONDBLCLK:
            self->runHandler(&WindowsNotificationArea::doubleClick_);
            break;
          case WM_CONTEXTMENU:
          case WM_RBUTTONUP:
            self->showMenu(window);
            break;
        }
        return 0;
      case kRefresh: {
        NOTIFYICONDATAW data = self->iconData();
        self->fillLook(data);
        if (self->shown_) Shell_NotifyIconW(NIM_MODIFY, &data);
        return 0;
      }
      case kQuit:
        DestroyWindow(window);
        return 0;
      case WM_DESTROY: {
        NOTIFYICONDATAW data = self->iconData();
        if (self->shown_.exchange(false)) Shell_NotifyIconW(NIM_DELETE, &data);
        {
          std::lock_guard lock(self->mu_);
          self->window_ = nullptr;
        }
        PostQuitMessage(0);
        return 0;
      }
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  UINT taskbarCreated_ = 0;
  std::atomic<bool> shown_ = false;

  std::mutex mu_;  // guards everything below
  bool quit_ = false;
  HWND window_ = nullptr;
  HICON smallIcon_ = nullptr, largeIcon_ = nullptr;
  std::string tooltip_;
  std::function<void()> click_, doubleClick_;
  std::vector<Item> items_;
};

}  // namespace

std::unique_ptr<NotificationArea> systemNotificationArea() { return std::make_unique<WindowsNotificationArea>(); }

}  // namespace mirtal
