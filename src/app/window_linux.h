#pragma once

#include <functional>
#include <string>

#include "app/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace mirtal {

// The desktop window: a GTK window holding a WebKit view of the bridge's page. Lives on the
// GTK main thread, and so do all its calls.
class WebWindow {
 public:
  // `origin` is the only site the view may show; `onClose` runs when the user closes the
  // window, which itself stays open until destroyed.
  WebWindow(const ShellOptions& options, std::string origin, std::function<void()> onClose);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void open(const std::string& address);
  void show();
  void hide();
  void unminimise();

 private:
  static int onDelete(GtkWidget*, void*, WebWindow* self);
  static int onDecidePolicy(WebKitWebView*, void* decision, int type, WebWindow* self);
  static void onWebProcessTerminated(WebKitWebView* view, int reason, WebWindow* self);

  std::string origin_;
  std::function<void()> onClose_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Puts text on the desktop's clipboard; GTK main thread only.
void setClipboardText(const std::string& text);

}  // namespace mirtal
