#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_area.h"

namespace mirtal::testing {

// A notification area that shows nothing and records everything: the test reads the tooltip
// and the menu, chooses items and clicks the icon as a user would. Its loop is the calling
// thread's wait for quit(); holdReady() keeps the ready handler back until releaseReady().
class FakeNotificationArea : public NotificationArea {
 public:
  struct Item {
    std::string label;  // empty: a separator
    bool visible = true;
    std::function<void()> action;
  };

  Status run(std::function<void()> onReady) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_ || !held_; });
    if (quit_) return {};
    lock.unlock();
    onReady();
    lock.lock();
    cv_.wait(lock, [&] { return quit_; });
    return {};
  }
  void quit() override { change([&] { quit_ = true; }); }

  void setIcon(std::string_view ico) override { change([&] { icon_ = std::string(ico); }); }
  void setTooltip(const std::string& text) override { change([&] { tooltip_ = text; }); }
  void onClick(std::function<void()> action) override { change([&] { click_ = std::move(action); }); }
  void onDoubleClick(std::function<void()> action) override { change([&] { doubleClick_ = std::move(action); }); }
  TrayItemId addItem(const std::string& label, std::function<void()> action) override {
    TrayItemId id = 0;
    change([&] {
      items_.push_back({label, true, std::move(action)});
      id = static_cast<TrayItemId>(items_.size()) - 1;
    });
    return id;
  }
  void addSeparator() override { change([&] { items_.push_back({}); }); }
  void setItemLabel(TrayItemId item, const std::string& label) override {
    change([&] { items_.at(item).label = label; });
  }
  void setItemVisible(TrayItemId item, bool visible) override { change([&] { items_.at(item).visible = visible; }); }
  bool shown() const override {
    std::lock_guard lock(mu_);
    return shown_;
  }
  Status registerToasts(const ToastRegistration& registration) override {
    change([&] { registration_ = registration; });
    return {};
  }
  Status toast(const std::string&, const std::string&) override { return {}; }

  void holdReady() { change([&] { held_ = true; }); }
  void releaseReady() { change([&] { held_ = false; }); }
  void setShown(bool shown) { change([&] { shown_ = shown; }); }

  std::string tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::string icon() {
    std::lock_guard lock(mu_);
    return icon_;
  }
  // The labels of the visible menu, a separator as "-".
  std::vector<std::string> menu() {
    std::lock_guard lock(mu_);
    return menuLocked();
  }
  std::optional<ToastRegistration> registration() {
    std::lock_guard lock(mu_);
    return registration_;
  }
  // Chooses the visible item with this label, as the user does; false when there is none.
  bool choose(const std::string& label) {
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      for (const Item& item : items_)
        if (item.visible && item.label == label) action = item.action;
    }
    if (!action) return false;
    action();
    return true;
  }
  void click() { take(click_)(); }
  void doubleClick() { take(doubleClick_)(); }

  // Waits (a few seconds at most) until the tray shows this tooltip and menu.
  bool waitFor(const std::string& tooltip, const std::vector<std::string>& menu) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return tooltip_ == tooltip && menuLocked() == menu; });
  }

 private:
  template <class Fn>
  void change(Fn fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }
  std::vector<std::string> menuLocked() const {
    std::vector<std::string> labels;
    for (const Item& item : items_)
      if (item.visible) labels.push_back(item.label.empty() ? "-" : item.label);
    return labels;
  }
  std::function<void()> take(const std::function<void()>& handler) {
    std::lock_guard lock(mu_);
    return handler ? handler : [] {};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool held_ = false;
  bool shown_ = true;
  std::string icon_, tooltip_;
  std::function<void()> click_, doubleClick_;
  std::vector<Item> items_;
  std::optional<ToastRegistration> registration_;
};

}  // namespace mirtal::testing
