#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/temp_home.h"
#include "platform/process.h"
#include "util/files.h"

namespace mirtal::testing {

// How the product's desktop client is run in a TempHome: headless, its folders and its
// single-instance lock inside the home, with no service to find and no API that answers.
struct ClientEnvironment {
  explicit ClientEnvironment(const TempHome& home)
      : urlFile(home.root() / "ui-url"), output(home.root() / "client.log") {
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

  std::vector<std::pair<std::string, std::string>> variables;
  std::filesystem::path urlFile;  // the page's one-time address, written before start-up runs
  std::filesystem::path output;   // standard output and error of every run, one after another
};

// One run of the desktop client, ended (SIGTERM, as at the end of a session) when it goes.
class HeadlessClient {
 public:
  explicit HeadlessClient(const ClientEnvironment& environment) : urlFile_(environment.urlFile) {
    std::filesystem::remove(urlFile_);
    auto started = Process::start({MIRTAL_PRODUCT_EXE, {}, environment.variables, {}, environment.output});
    if (!started) throw std::runtime_error(started.error().text());
    process_ = std::move(*started);
  }
  ~HeadlessClient() {
    if (process_) (void)stop();
  }
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  // Whether start-up ran to its end within the limit: the page's state says it is ready.
  bool waitReady(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    if (!eventually([&] { return std::filesystem::exists(urlFile_); }, within)) return false;
    const std::string address = readFile(urlFile_).value_or("");
    const auto portAt = address.rfind(':') + 1;
    const auto pathAt = address.find('/', portAt);
    if (portAt == 0 || pathAt == std::string::npos) return false;
    const std::string origin = address.substr(0, pathAt);
    httplib::Client client("127.0.0.1", std::stoi(address.substr(portAt, pathAt - portAt)));
    auto traded = client.Get(address.substr(pathAt, address.find_last_not_of("\r\n") + 1 - pathAt));
    if (!traded) return false;
    const std::string setCookie = traded->get_header_value("Set-Cookie");
    const httplib::Headers headers = {{"Cookie", setCookie.substr(0, setCookie.find(';'))},
                                      {"Origin", origin}};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return eventually(
        [&] {
          auto answer = client.Post("/bridge/call", headers, R"({"method":"GetState"})", "application/json");
          if (!answer || answer->status != 200) return false;
          auto state = nlohmann::json::parse(answer->body, nullptr, false);
          return state.is_object() && state["result"].value("ready", false);
        },
        left);
  }

  // Ends the run as the end of a desktop session does; how it ended, nullopt if it would not.
  std::optional<ExitStatus> stop() {
    process_->terminate();
    auto status = process_->waitFor(std::chrono::seconds(30));
    process_.reset();
    return status;
  }

 private:
  std::filesystem::path urlFile_;
  std::optional<Process> process_;
};

}  // namespace mirtal::testing
