#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "connection/core_config.h"
#include "platform/local_port.h"
#include "platform/process.h"

namespace mirtal::testing {

// A real v2ray vmess node on 127.0.0.1 whose traffic leaves from 127.0.0.2, so that the fake
// service's whoami tells traffic through it from traffic that went straight out.
class V2rayNode {
 public:
  static constexpr const char* kUuid = "6f1c2a4e-3b7d-4e8f-9a0b-1c2d3e4f5a6b";

  static std::optional<V2rayNode> start(const std::filesystem::path& dir) {
    auto port = freeLocalPort();
    if (!port) return std::nullopt;
    nlohmann::json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", *port},
           {"protocol", "vmess"},
           {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}}}},
        {"outbounds", {{{"protocol", "freedom"}, {"sendThrough", "127.0.0.2"}}}},
    };
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "node.json") << config.dump();
    auto process = Process::start({"/usr/bin/v2ray", {"-config", (dir / "node.json").string()}, {}, dir, dir / "node.log"});
    if (!process) return std::nullopt;
    V2rayNode node(std::move(*process), *port);
    for (int i = 0; i < 200; ++i) {
      if (loopbackAccepts(*port, std::chrono::milliseconds(100))) return node;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }

  int port() const { return port_; }

 private:
  V2rayNode(Process process, int port) : process_(std::move(process)), port_(port) {}
  Process process_;  // killed and reaped with the node
  int port_;
};

}  // namespace mirtal::testing
