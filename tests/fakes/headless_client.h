#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "devservice/fake_service.h"
#include "fakes/eventually.h"
#include "fakes/page_bridge.h"
#include "fakes/temp_home.h"
#include "platform/process.h"
#include "util/files.h"

namespace mirtal::testing {

// An ordinary account that a test running as root hands the client to, as a desktop user
// runs it: an elevated client refuses to run its own core from the user's folders.
struct OrdinaryUser {
  uid_t uid;
  gid_t gid;

  // "nobody", whom every Linux system has.
  static OrdinaryUser nobody() {
    const passwd* entry = ::getpwnam("nobody");
    if (!entry) throw std::runtime_error("no user nobody");
    return {entry->pw_uid, entry->pw_gid};
  }
};

// How the product's desktop client is run in a TempHome: headless, its folders and its
// single-instance lock inside the home, with no service to find and no API that answers.
struct ClientEnvironment {
  explicit ClientEnvironment(const TempHome& home)
      : home(home.root()), urlFile(home.root() / "ui-url"), output(home.root() / "client.log") {
    const std::filesystem::path run = home.root() / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    variables = {{"HOME", home.root().string()},
                 {"XDG_CONFIG_HOME", (home.root() / "config").string()},
                 {"XDG_CACHE_HOME", (home.root() / "cache").string()},
                 {"XDG_DATA_HOME", (home.root() / "data").string()},
                 {"XDG_RUNTIME_DIR", run.string()},
                 {"MIRTAL_SHELL", "headless"},
                 {"MIRTAL_UI_URL_FILE", urlFile.string()},
                 {"MIRTAL_API_ORIGINS", "https://127.0.0.1:9"},
                 {"MIRTAL_PIPE", (run / "service.sock").string()}};
  }

  // The client's API is the fake service: its HTTPS origins, trusted through its CA.
  void useService(const devservice::FakeService& service) {
    set("MIRTAL_API_ORIGINS", service.originList());
    set("MIRTAL_CA_FILE", service.caFile().string());
  }

  void set(const std::string& name, std::string value) {
    for (auto& [known, old] : variables)
      if (known == name) {
        old = std::move(value);
        return;
      }
    variables.emplace_back(name, std::move(value));
  }

  std::filesystem::path home;
  std::vector<std::pair<std::string, std::string>> variables;
  std::filesystem::path urlFile;  // the page's one-time address, written before start-up runs
  std::filesystem::path output;   // standard output and error of every run, one after another
  std::filesystem::path executable = MIRTAL_PRODUCT_EXE;
  // Whom the client runs as (the home is handed over to them at its start); none: the test's own user.
  std::optional<OrdinaryUser> user;
};

// One run of the desktop client, ended (SIGTERM, as at the end of a session) when it goes.
class HeadlessClient {
 public:
  explicit HeadlessClient(const ClientEnvironment& environment) : urlFile_(environment.urlFile) {
    std::filesystem::remove(urlFile_);
    ProcessSpec spec{environment.executable, {}, environment.variables, {}, environment.output};
    if (const auto& user = environment.user) {
      handOver(environment.home, *user);
      spec.args = {"--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                   "--clear-groups", "--", spec.program.string()};
      spec.program = "/usr/bin/setpriv";
    }
    auto started = Process::start(spec);
    if (!started) throw std::runtime_error(started.error().text());
    process_ = std::move(*started);
  }
  ~HeadlessClient() {
    if (process_) (void)stop();
  }
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  // Whether start-up ran to its end within the limit: the page's state says it is ready.
  // From then on the page's side of the bridge is open.
  bool waitReady(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    if (!eventually([&] { return std::filesystem::exists(urlFile_); }, within)) return false;
    try {
      bridge_ = std::make_unique<PageBridge>(readFile(urlFile_).value_or(""));
    } catch (const std::runtime_error&) {
      return false;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return bridge_
        ->waitForState(
            0, [](const PageBridge::State& s) { return s.value("ready", false); }, left)
        .has_value();
  }

  // Only after waitReady.
  PageBridge& bridge() { return *bridge_; }

  // Ends the run as the end of a desktop session does; how it ended, nullopt if it would not.
  std::optional<ExitStatus> stop() {
    process_->terminate();
    auto status = process_->waitFor(std::chrono::seconds(30));
    process_.reset();
    bridge_.reset();
    return status;
  }

 private:
  static void handOver(const std::filesystem::path& home, OrdinaryUser user) {
    auto give = [&](const std::filesystem::path& path) {
      if (::lchown(path.c_str(), user.uid, user.gid) != 0)
        throw std::runtime_error("cannot hand " + path.string() + " over");
    };
    give(home);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) give(entry.path());
  }

  std::filesystem::path urlFile_;
  std::optional<Process> process_;
  std::unique_ptr<PageBridge> bridge_;
};

}  // namespace mirtal::testing
