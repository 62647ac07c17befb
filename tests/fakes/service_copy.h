#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/temp_folder.h"
#include "platform/process.h"
#include "service/svcproto.h"

namespace mirtal::testing {

// The product's own executable copied into a folder and started in the service role, with
// its control socket in a private folder of its own.
class ServiceCopy {
 public:
  // pipe: the control socket; empty: one in a private folder. environment: added to the
  // service's own.
  explicit ServiceCopy(const std::filesystem::path& folder, std::filesystem::path pipe = {},
                       std::vector<std::pair<std::string, std::string>> environment = {})
      : pipe_(pipe.empty() ? sockets_ / "control.sock" : std::move(pipe)), exe_(folder / "mirtalvpn") {
    std::filesystem::copy_file(MIRTAL_PRODUCT_EXE, exe_);
    environment.emplace_back("MIRTAL_PIPE", pipe_.string());
    auto process = Process::start({exe_, {"--service"}, std::move(environment), {}, output_});
    if (!process) throw std::runtime_error(process.error().text());
    process_ = std::move(*process);
  }

  // Asked to stop like the service manager would, so that it stops its core too; a service
  // that will not stop is killed.
  ~ServiceCopy() {
    process_->terminate();
    (void)process_->waitFor(std::chrono::seconds(20));
  }
  ServiceCopy(const ServiceCopy&) = delete;
  ServiceCopy& operator=(const ServiceCopy&) = delete;

  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& pipe() const { return pipe_; }
  SvcCallOptions call() const { return {pipe_.string(), std::chrono::seconds(1)}; }
  Process& process() { return *process_; }
  // What the service wrote to its standard output and error so far.
  std::string output() const {
    std::ostringstream text;
    text << std::ifstream(output_).rdbuf();
    return text.str();
  }

  // The first answer to "hello" within the limit, or the last failure.
  Result<svcResponse> hello(std::chrono::milliseconds within) {
    using namespace std::chrono_literals;
    svcRequest request;
    request.Cmd = "hello";
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto answer = svcCall(1s, request, call());
      if (answer || std::chrono::steady_clock::now() > deadline) return answer;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  TempFolder sockets_;
  std::filesystem::path output_ = sockets_ / "output.txt";
  std::filesystem::path pipe_;
  std::filesystem::path exe_;
  std::optional<Process> process_;
};

}  // namespace mirtal::testing
