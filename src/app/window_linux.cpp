// The window module: a GTK window holding a WebKit view of the bridge's page, and the GTK
// clipboard, behind the plain table of app/window_module.h.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/window_module.h"

struct MirtalWindow {
  std::string origin;
  std::function<void()> onClose;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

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

gboolean onDelete(GtkWidget*, GdkEvent*, MirtalWindow* self) {
  self->onClose();
  return TRUE;  // the shell decides whether the window goes
}

// The view shows our own page only: a link or a script that leads elsewhere goes nowhere
// (the page opens outside addresses in the browser through the back end).
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        MirtalWindow* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   (uri == self->origin || uri.starts_with(self->origin + "/"));
  if (own) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, MirtalWindow* self) {
  webkit_web_view_load_uri(view, (self->origin + "/").c_str());
}

int connectDisplay() { return gtk_init_check(nullptr, nullptr) ? 1 : 0; }

MirtalWindow* createWindow(const MirtalWindowLook* look, const char* origin, void (*onClose)(void*), void* data) {
  auto* self = new MirtalWindow{origin, [onClose, data] { onClose(data); }};
  if (look->darkTheme)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self->window);
  gtk_window_set_title(window, look->title);
  gtk_window_set_default_size(window, look->width, look->height);
  if (look->minWidth > 0 || look->minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = look->minWidth;
    hints.min_height = look->minHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  paintBackground(self->window, look->background);

  // Ephemeral: the session cookie and whatever the page keeps never reach the disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  self->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  const GdkRGBA background = rgba(look->background);
  webkit_web_view_set_background_color(self->view, &background);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));

  g_signal_connect(self->window, "delete-event", G_CALLBACK(onDelete), self);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(onDecidePolicy), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), self);
  return self;
}

void showWindow(MirtalWindow* self) {
  gtk_widget_show_all(self->window);
  gtk_window_present(GTK_WINDOW(self->window));
}

void openWindow(MirtalWindow* self, const char* address) {
  webkit_web_view_load_uri(self->view, address);
  showWindow(self);
}

void hideWindow(MirtalWindow* self) { gtk_widget_hide(self->window); }

void unminimiseWindow(MirtalWindow* self) { gtk_window_deiconify(GTK_WINDOW(self->window)); }

void destroyWindow(MirtalWindow* self) {
  gtk_widget_destroy(self->window);
  delete self;
}

void setClipboardText(const char* text, size_t size) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, static_cast<int>(size));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const MirtalWindowModule* mirtal_window_module() {
  static const MirtalWindowModule table = {mirtal::kWindowModuleVersion,
                                           connectDisplay,
                                           createWindow,
                                           openWindow,
                                           showWindow,
                                           hideWindow,
                                           unminimiseWindow,
                                           destroyWindow,
                                           setClipboardText};
  return &table;
}
