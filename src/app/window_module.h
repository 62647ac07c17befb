#pragma once

#include <cstddef>

// The desktop window lives in a module of its own, loaded only when a window opens: its
// libraries (the whole GTK/WebKitGTK stack) take far longer to load than the rest of the client
// takes to start, and the headless client and the service never need them. The module and the
// executable are built together, but they meet through plain C so that nothing of either's C++
// runtime state crosses between them.
extern "C" {

// How the window looks when it opens.
struct MirtalWindowLook {
  const char* title;
  int width, height;
  int minWidth, minHeight;
  unsigned char background[4];  // red, green, blue, alpha
  int darkTheme;
};

typedef struct MirtalWindow MirtalWindow;

// Every call is made on the thread that runs the GLib main loop, which also runs the window.
struct MirtalWindowModule {
  int version;
  // Connects to the display; 0 when there is none. Called once, before anything else.
  int (*connectDisplay)(void);
  // A window showing `origin` only; `onClose(data)` runs when the user closes it, which
  // itself stays open until destroyed.
  MirtalWindow* (*create)(const MirtalWindowLook* look, const char* origin, void (*onClose)(void* data),
                          void* data);
  void (*open)(MirtalWindow* window, const char* address);
  void (*show)(MirtalWindow* window);
  void (*hide)(MirtalWindow* window);
  void (*unminimise)(MirtalWindow* window);
  void (*destroy)(MirtalWindow* window);
  // Puts text on the desktop's clipboard.
  void (*setClipboardText)(const char* text, size_t size);
};

// The module's one exported symbol.
const MirtalWindowModule* mirtal_window_module(void);
}

namespace mirtal {

// Raised whenever the table above changes, so that a module left from another build is refused
// rather than called wrongly.
inline constexpr int kWindowModuleVersion = 1;
inline constexpr const char* kWindowModuleEntry = "mirtal_window_module";

}  // namespace mirtal
