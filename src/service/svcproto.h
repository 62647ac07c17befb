#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.h"
#include "util/error.h"

namespace mirtal {

// One request to the privileged service: a JSON object on one line.
struct svcRequest {
  std::string Cmd;                 // "cmd"
  std::string Config;              // "config": raw JSON text of the core configuration, embedded as JSON
  int SocksPort = 0;               // "socks_port"
  std::vector<std::string> Names;  // "names": labels of programs to unload
  std::string Path;                // "path": a downloaded update file

  friend bool operator==(const svcRequest&, const svcRequest&) = default;
};

// The service's answer. Keys whose value is empty are left out on the wire and read back as
// empty.
struct svcResponse {
  bool OK = false;                  // "ok"
  std::string Error;                // "error"
  std::string Version;              // "version"
  int Code = 0;                     // "code"
  std::string Exe;                  // "exe"
  bool Running = false;             // "running"
  std::string Log;                  // "log"
  std::vector<std::string> Killed;  // "killed"
  std::vector<std::string> Failed;  // "failed"

  friend bool operator==(const svcResponse&, const svcResponse&) = default;
};

// The largest request line the service reads, line feed included.
inline constexpr std::size_t kMaxRequestLine = 4'194'304;
// The most objects and arrays inside one another in a request line, the request itself
// included. The service writes what it reads out again, which recurses once per level, so a
// client must not choose how deep that goes.
inline constexpr int kMaxRequestDepth = 128;

// Time limits of the callers, by command.
namespace svcLimit {
using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds hello = 3s, start = 40s, stop = 15s, status = 5s, log = 10s,
                                           unload = 60s, update = 180s;
}  // namespace svcLimit

// One line read from a connection: the bytes before the first line feed, with at most limit
// bytes read in all.
struct PipeLine {
  std::string text;
  bool ended = false;  // the line feed came
  bool any = false;    // anything came at all
};
PipeLine readLine(PipeConnection& connection, std::size_t limit);

// A request that carries only its command name.
svcRequest svcCommand(std::string cmd);

// One compact line without its line feed; the error "bad_config" when Config is set but is
// not JSON, or nests deeper than a request may.
Result<std::string> encodeRequest(const svcRequest& request);
// nullopt unless the line is a JSON object whose known keys have the right types, nested no
// deeper than kMaxRequestDepth.
// The line is let go once read, before the configuration is written out again.
std::optional<svcRequest> decodeRequest(std::string line);
std::string encodeResponse(const svcResponse& response);
// The answer as it goes on the wire, as an object.
nlohmann::ordered_json toJson(const svcResponse& response);
std::optional<svcResponse> decodeResponse(std::string_view line);

struct SvcCallOptions {
  std::string pipe;  // empty: the system's control endpoint
  std::chrono::milliseconds connectLimit = std::chrono::seconds(2);
};

// One request, one answer, over a connection of its own that `limit` covers once it is
// open. Errors are exactly one code: "service_missing", "service_timeout",
// "service_bad_reply", or, when the service answers "ok" false, its code ("service_failed"
// when it gives none).
Result<svcResponse> svcCall(std::chrono::milliseconds limit, const svcRequest& request,
                            const SvcCallOptions& options = {});

// Whether the service answers and is this build, running from the expected executable.
bool serviceMatches(const std::string& expectedExe, const SvcCallOptions& options = {});

}  // namespace mirtal
