// mirtal-devservice: the fake VPN service for the demo and the end-to-end tests.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "devservice/fake_service.h"
#include "platform/file_io.h"

namespace {

using mirtal::devservice::FakeService;
using mirtal::devservice::FakeServiceOptions;

constexpr std::string_view kUsage = R"(usage: mirtal-devservice [options]
  --host ADDR          listen address (127.0.0.1)
  --port N             an HTTPS API origin on port N; repeat for more (default: two, any free ports)
  --site-port N        plain-HTTP port of the sign-in and payment pages (any free port)
  --ca-file PATH       where to write the CA certificate (TMPDIR/mirtal-devservice/ca.pem)
  --env-file PATH      also write the MIRTAL_* settings there, one per line
  --node-port N        serve configurations for a local vmess node on this port
  --node-uuid UUID     the node's user id (required with --node-port)
  --node-address ADDR  the node's address (127.0.0.1)
  --exit ADDR=NAME     a source address that is one of the service's exits (127.0.0.2=nl-ams-1); repeatable
  --notice-every SEC   a new notice every SEC seconds, 0 for none (180)
  --device-limit N     devices per account (3)
  --report-dir DIR     also write every diagnostic report received there (report-N.zip, report-N.note)
  --update-build PATH  offer this executable as the newer build (/win/latest.json on every origin;
                       the client takes it only from an https:// site)
  --update-code N      its version code (required with --update-build)
  --update-name NAME   its version name (the code's)
)";

bool parseInt(std::string_view text, int& out) {
  try {
    size_t used = 0;
    out = std::stoi(std::string(text), &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

bool parseArguments(int argc, char** argv, FakeServiceOptions& options, std::string& envFile) {
  std::vector<int> ports;
  bool exitsGiven = false;
  mirtal::devservice::Node node;
  bool nodeGiven = false;
  mirtal::devservice::PublishedBuild update;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") return false;
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n";
      return false;
    }
    std::string_view value = argv[++i];
    int number = 0;
    bool numeric = parseInt(value, number);
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port" && numeric) {
      ports.push_back(number);
    } else if (flag == "--site-port" && numeric) {
      options.sitePort = number;
    } else if (flag == "--ca-file") {
      options.caFile = value;
    } else if (flag == "--env-file") {
      envFile = value;
    } else if (flag == "--node-port" && numeric) {
      node.port = number;
      nodeGiven = true;
    } else if (flag == "--node-uuid") {
      node.uuid = value;
    } else if (flag == "--node-address") {
      node.address = value;
    } else if (flag == "--exit" && value.find('=') != std::string_view::npos) {
      if (!exitsGiven) options.backend.exits.clear();
      exitsGiven = true;
      auto eq = value.find('=');
      options.backend.exits[std::string(value.substr(0, eq))] = value.substr(eq + 1);
    } else if (flag == "--notice-every" && numeric && number >= 0) {
      options.backend.noticeEvery = std::chrono::seconds(number);
    } else if (flag == "--device-limit" && numeric && number > 0) {
      options.backend.deviceLimit = number;
    } else if (flag == "--report-dir") {
      options.backend.reportDir = value;
    } else if (flag == "--update-build") {
      update.file = value;
    } else if (flag == "--update-code" && numeric && number > 0) {
      update.versionCode = number;
    } else if (flag == "--update-name") {
      update.versionName = value;
    } else {
      std::cerr << "bad option " << flag << " " << value << "\n";
      return false;
    }
  }
  if (nodeGiven) {
    if (node.uuid.empty()) {
      std::cerr << "--node-port needs --node-uuid\n";
      return false;
    }
    options.backend.node = node;
  }
  if (!update.file.empty()) {
    if (update.versionCode == 0) {
      std::cerr << "--update-build needs --update-code\n";
      return false;
    }
    if (update.versionName.empty()) update.versionName = std::to_string(update.versionCode);
    options.update = update;
  }
  if (!ports.empty()) options.ports = ports;
  if (!options.sitePort) options.sitePort = 0;
  if (options.caFile.empty())
    options.caFile = std::filesystem::temp_directory_path() / "mirtal-devservice" / "ca.pem";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FakeServiceOptions options;
  std::string envFile;
  if (!parseArguments(argc, argv, options, envFile)) {
    std::cerr << kUsage;
    return 2;
  }

  // Listener threads inherit the blocked signals; the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto service = FakeService::start(options);
  if (!service) {
    std::cerr << "mirtal-devservice: " << service.error().text() << "\n";
    return 1;
  }
  std::string settings = "MIRTAL_API_ORIGINS=" + (*service)->originList() +
                         "\nMIRTAL_SITE_ORIGIN=" + (*service)->siteOrigin() +
                         "\nMIRTAL_CA_FILE=" + (*service)->caFile().string() + "\n";
  if (!envFile.empty()) {
    using std::filesystem::perms;
    if (auto written = mirtal::writeFileAtomic(
            envFile, settings,
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
        !written)
      std::cerr << "mirtal-devservice: cannot write " << written.error().text() << "\n";
  }
  std::cout << settings;
  if (!options.backend.node)
    std::cout << "# no --node-port: served configurations lead nowhere, connections will not pass traffic\n";
  std::cout << "# demo account: demo@example.com / demo-pass-2026; Ctrl+C stops\n" << std::flush;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
