#include "app/window_linux.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace mirtal {

namespace {

GdkRGBA rgba(const unsigned char (&c)[4]) { return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0}; }

void paintBackground(GtkWidget* window, const unsigned char (&c)[4]) {
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", c[0], c[1], c[2],
                c[3] / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

WebWindow::WebWindow(const ShellOptions& options, std::string origin, std::function<void()> onClose)
    : origin_(std::move(origin)), onClose_(std::move(onClose)) {
  if (options.darkTheme)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  if (options.minWidth > 0 || options.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = options.minWidth;
    hints.min_height = options.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  paintBackground(window_, options.background);

  // Ephemeral: the session cookie and whatever the page keeps never reach the disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  const GdkRGBA background = rgba(options.background);
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

WebWindow::~WebWindow() { gtk_widget_destroy(window_); }

void WebWindow::open(const std::string& address) {
  webkit_web_view_load_uri(view_, address.c_str());
  show();
}

void WebWindow::show() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::hide() { gtk_widget_hide(window_); }

void WebWindow::unminimise() { gtk_window_deiconify(GTK_WINDOW(window_)); }

int WebWindow::onDelete(GtkWidget*, void*, WebWindow* self) {
  self->onClose_();
  return TRUE;  // the shell decides whether the window goes
}

// The view shows our own page only: a link or a script that leads elsewhere goes nowhere
// (the page opens outside addresses in the browser through the back end).
int WebWindow::onDecidePolicy(WebKitWebView*, void* decision, int type, WebWindow* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   (uri == self->origin_ || uri.starts_with(self->origin_ + "/"));
  if (own) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

void WebWindow::onWebProcessTerminated(WebKitWebView* view, int, WebWindow* self) {
  webkit_web_view_load_uri(view, (self->origin_ + "/").c_str());
}

void setClipboardText(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<int>(text.size()));
}

}  // namespace mirtal
