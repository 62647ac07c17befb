#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "app/shell.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The window as a person sees it; needs a display (run under xvfb-run). The picture goes to
// build/test-output/window.png.
struct WindowCheck {
  std::atomic<bool> pageAsked = false;
  ShellContext* ctx = nullptr;
  int ticksAfterPage = 0;
  int ticks = 0;
  GtkWindow* window = nullptr;
  int width = 0, height = 0, shrunkWidth = 0, shrunkHeight = 0;
  bool darkTheme = false;
  std::string title;
  guchar corner[3] = {};
  double drawnShare = 0;  // of the pixels that differ from the window background
  bool saved = false;
};

GtkWindow* findWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = all ? GTK_WINDOW(all->data) : nullptr;
  g_list_free(all);
  return found;
}

// How much of the picture the page drew over its background: the sign-in screen's cards, texts
// and orbit, as opposed to an empty or failed page.
double shareUnlike(GdkPixbuf* shot, const guchar background[3]) {
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  long unlike = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const int distance = std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) + std::abs(p[2] - background[2]);
      if (distance > 40) ++unlike;
    }
  }
  return static_cast<double>(unlike) / (static_cast<double>(width) * height);
}

gboolean inspect(gpointer data) {
  auto& check = *static_cast<WindowCheck*>(data);
  if (++check.ticks > 300) {  // 30 s: the page never loaded
    check.ctx->quit();
    return G_SOURCE_REMOVE;
  }
  if (!check.pageAsked || ++check.ticksAfterPage < 20) return G_SOURCE_CONTINUE;

  check.window = findWindow();
  if (!check.window) return G_SOURCE_CONTINUE;
  check.title = gtk_window_get_title(check.window);
  gtk_window_get_size(check.window, &check.width, &check.height);
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  check.darkTheme = dark;

  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, check.width, check.height);
  if (shot) {
    const guchar* pixel = gdk_pixbuf_get_pixels(shot) + (check.height - 4) * gdk_pixbuf_get_rowstride(shot) +
                          4 * gdk_pixbuf_get_n_channels(shot);
    std::copy(pixel, pixel + 3, check.corner);
    check.drawnShare = shareUnlike(shot, check.corner);
    const fs::path out = fs::canonical("/proc/self/exe").parent_path().parent_path() / "test-output";
    fs::create_directories(out);
    check.saved = gdk_pixbuf_save(shot, (out / "window.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }

  // The minimum size holds against a smaller request.
  // The X server applies the resize on its own time: wait for it to land (a loaded machine
  // takes a while) rather than read the size once.
  gtk_window_resize(check.window, 400, 300);
  for (int i = 0; i < 200; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    gtk_window_get_size(check.window, &check.shrunkWidth, &check.shrunkHeight);
    if (check.shrunkWidth != check.width || check.shrunkHeight != check.height) break;
    g_usleep(10'000);
  }

  check.ctx->quit();
  return G_SOURCE_REMOVE;
}

TEST(WindowTest, OpensTheDarkWindowWithThePage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
  ::unsetenv("MIRTAL_SHELL");
  // Xvfb has no DMA-BUF: WebKit's default renderer then leaves nothing a screen grab can see.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  char pattern[] = "/tmp/window-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ::setenv("XDG_RUNTIME_DIR", pattern, 1);

  WindowCheck check;
  ShellOptions options;
  options.title = "Миртал VPN";
  options.width = 1000;
  options.height = 640;
  options.minWidth = 860;
  options.minHeight = 560;
  options.background[0] = 11;
  options.background[1] = 20;
  options.background[2] = 16;
  options.darkTheme = true;
  options.assets = frontendFiles();
  options.singleInstanceId = "app.example.windowtest";
  options.windowModule = MIRTAL_WINDOW_MODULE;
  options.methods = {{"GetState", [&](const json&) -> Result<JsonText> {
                        check.pageAsked = true;
                        return toJsonText({{"phase", "idle"}, {"version", "0.6.12"}, {"ready", true}});
                      }}};
  options.onStartup = [&](ShellContext& ctx) {
    check.ctx = &ctx;
    ctx.emitEvent("state", toJsonText({{"phase", "idle"}, {"version", "0.6.12"}, {"ready", true}}));
    g_timeout_add(100, inspect, &check);
  };

  auto ran = runShell(options, {});
  fs::remove_all(pattern);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(check.pageAsked) << "the page never called GetState";
  EXPECT_EQ(check.title, "Миртал VPN");
  EXPECT_EQ(check.width, 1000);
  EXPECT_EQ(check.height, 640);
  EXPECT_EQ(check.shrunkWidth, 860);
  EXPECT_EQ(check.shrunkHeight, 560);
  EXPECT_TRUE(check.darkTheme);
  EXPECT_TRUE(check.saved);
  EXPECT_EQ(check.corner[0], 11);
  EXPECT_EQ(check.corner[1], 20);
  EXPECT_EQ(check.corner[2], 16);
  EXPECT_GT(check.drawnShare, 0.03) << "the page drew next to nothing: see build/test-output/window.png";
}

}  // namespace
}  // namespace mirtal
