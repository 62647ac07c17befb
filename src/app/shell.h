#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/embedded.h"
#include "util/error.h"
#include "util/json_text.h"

namespace mirtal {

// What the back end may ask of the running shell once the window exists. Every method may be
// called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Sends an event with one argument to the page ("state" with the snapshot).
  virtual void emitEvent(const std::string& name, const JsonText& payload) = 0;
  virtual void showWindow() = 0;
  virtual void hideWindow() = 0;
  virtual void unminimiseWindow() = 0;
  // Asks the shell to end; it consults the before-close hook first.
  virtual void quit() = 0;
  // Opens an address in the default browser, refusing unsafe addresses.
  virtual Status openURL(const std::string& address) = 0;
};

// A method of the bound object as the page calls it: JSON arguments in, a JSON result out as text.
// An error means the call itself was malformed (wrong arguments); the method's own outcome,
// an error code or a table, is part of the result.
struct BoundMethod {
  std::string name;
  std::function<Result<JsonText>(const nlohmann::json& args)> call;
};

struct ShellOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  unsigned char background[4] = {0, 0, 0, 255};  // red, green, blue, alpha
  bool darkTheme = false;
  std::span<const EmbeddedFile> assets;  // served as the site root
  std::vector<BoundMethod> methods;
  std::string singleInstanceId;  // reverse-domain identifier of the product
  // Linux: the window module (app/window_module.h); empty: the one installed beside the
  // executable. Without it the client runs headless and says why. Windows has no module.
  std::filesystem::path windowModule;

  std::function<void(ShellContext&)> onStartup;
  std::function<bool()> onBeforeClose;  // true cancels the close
  std::function<void()> onShutdown;
  std::function<void(std::vector<std::string> args, std::filesystem::path workingDir)> onSecondInstance;
};

// Runs the shell until the application quits. A second launch hands its arguments to the
// running instance and returns at once with success.
Status runShell(const ShellOptions& options, const std::vector<std::string>& args);

}  // namespace mirtal
