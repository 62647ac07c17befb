#include "app/shell_instance.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/file_io.h"

namespace mirtal {

namespace {

// A launch that the running instance took ends here; it would end silently, but a user who
// started it for a new address of the page gets it here too.
void tellLaterLaunch(const std::string& address) {
  if (address.empty()) return;
  std::printf("mirtalvpn: already running; a new one-time address of its page:\n%s\n", address.c_str());
  std::fflush(stdout);
}

}  // namespace

bool headlessRequested() {
  const char* shell = std::getenv("MIRTAL_SHELL");
  return shell && std::string_view(shell) == "headless";
}

Status announceAddress(const std::string& address) {
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  if (const char* file = std::getenv("MIRTAL_UI_URL_FILE"); file && *file) {
    if (auto written = writeFileAtomic(file, address + "\n"); !written) return fail(written.error());
  }
  return {};
}

void LaterLaunches::announceFrom(Bridge& bridge) {
  std::lock_guard lock(mu_);
  announcing_ = &bridge;
}

void LaterLaunches::close() {
  std::lock_guard lock(mu_);
  announcing_ = nullptr;
}

// Nothing is told while the bridge is not serving yet (its first address is still to come)
// or any more.
std::string LaterLaunches::take(Launch later) {
  if (options_.onSecondInstance) options_.onSecondInstance(std::move(later.args), std::move(later.workingDir));
  std::lock_guard lock(mu_);
  if (!announcing_) return {};
  auto address = announcing_->renewLaunchAddress();
  if (!address) {
    std::fprintf(stderr, "mirtalvpn: no new address for a later launch: %s\n", address.error().text().c_str());
    return {};
  }
  // The launch still gets the address when the file cannot take it.
  if (auto announced = announceAddress(*address); !announced)
    std::fprintf(stderr, "mirtalvpn: %s\n", announced.error().text().c_str());
  return *address;
}

Status runAsInstance(const ShellOptions& options, const std::vector<std::string>& args, LaterLaunches& later,
                     const std::function<Status()>& run) {
  if (options.singleInstanceId.empty()) return fail("shell: no single-instance identifier");
  std::error_code ec;
  const Launch launch{args, std::filesystem::current_path(ec)};
  auto claim = claimInstance(options.singleInstanceId, launch,
                             [&later](Launch next) { return later.take(std::move(next)); });
  if (!claim) return fail(claim.error());
  if (!claim->lock) {
    tellLaterLaunch(claim->answer);
    return {};
  }
  auto ran = run();
  // No later launch may reach the hooks once the shell is gone.
  claim->lock.reset();
  return ran;
}

}  // namespace mirtal
