#include "app/app.h"

#include <cstdio>

#include "app/binding.h"

namespace mirtal {

App::App(AppDeps deps_) : deps(std::move(deps_)) { state.Version = MIRTAL_VERSION_NAME; }

App::~App() {
  life.cancel();
  tasks.stopAndJoin();
}

std::unique_ptr<App> App::NewApp() {
  AppDeps deps{SessionStore(dataDir()), [](const std::string& title, const std::string& body) {
                 // Desktop notifications arrive with the tray; until then they go to the console.
                 std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
               }};
  return std::make_unique<App>(std::move(deps));
}

std::vector<BoundMethod> App::boundMethods() {
  return {
      bindMethod("GetState", this, &App::GetState),
  };
}

State App::GetState() {
  std::lock_guard lock(mu);
  State copy = state;
  copy.HasConnected = store.LastConnection.has_value();
  return copy;
}

void App::startup(ShellContext& shell) {
  ctx = &shell;
  stored loaded = deps.store.load();
  {
    std::lock_guard lock(mu);
    store = std::move(loaded);
    state.ServerID = store.ServerID;
  }
  tasks.spawn([this](std::stop_token) { boot(); });
}

void App::boot() {
  {
    std::lock_guard lock(mu);
    state.Ready = true;
  }
  emit();
}

bool App::beforeClose() {
  bool wasQuitting, wasHidden;
  {
    std::lock_guard lock(mu);
    wasQuitting = quitting;
    wasHidden = hiddenOnce;
    hiddenOnce = true;
  }
  if (wasQuitting) return false;
  if (auto* shell = ctx.load()) shell->hideWindow();
  if (!wasHidden) {
    tasks.spawn([this](std::stop_token) {
      deps.notify("Миртал VPN работает в фоне", "Значок у часов: открыть окно, отключить VPN или выйти.");
    });
  }
  return true;
}

void App::quitApp() {
  {
    std::lock_guard lock(mu);
    quitting = true;
  }
  if (auto* shell = ctx.load()) shell->quit();
}

void App::shutdown() {
  {
    std::lock_guard lock(mu);
    quitting = true;
  }
  life.cancel();
  tasks.stopAndJoin();
  ctx = nullptr;
}

void App::secondInstance(const std::vector<std::string>&, const std::filesystem::path&) {
  if (auto* shell = ctx.load()) {
    shell->unminimiseWindow();
    shell->showWindow();
  }
}

void App::showWindow() {
  if (auto* shell = ctx.load()) {
    shell->showWindow();
    shell->unminimiseWindow();
  }
}

void App::emit() {
  if (auto* shell = ctx.load()) shell->emitEvent("state", nlohmann::json(GetState()));
}

std::string App::setError(const Error& error) {
  std::string code = errorCode(error);
  {
    std::lock_guard lock(mu);
    state.Error = code;
  }
  emit();
  return code;
}

}  // namespace mirtal
