#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/ip_address.h"

namespace mirtal {

// What the exit probe needs of the API client.
struct ProbeService {
  // The API origins in their fixed order.
  std::vector<std::string> origins;
  // The index of the origin the API client favours now; the first attempt goes there.
  std::size_t preferred = 0;
  // An extra trusted CA (PEM) beside the system's roots; empty for none.
  std::filesystem::path caFile;
};

struct ProbeTiming {
  // Between a failed attempt and the next.
  std::chrono::milliseconds retryInterval{1000};
  // One whole request, answer included.
  std::chrono::milliseconds requestTimeout{6000};
};

// The probe saw the computer's own address: traffic left without the VPN. Callers tell
// it from every other failure by comparing with this value.
extern const Error directExitError;

// Asks the service who we are ("/app/v1/whoami") until an answer shows an address other
// than the reference, or the limit passes: once a second, each time over a new connection
// and from the next origin. With a proxy address ("127.0.0.1:port") every request goes
// through that HTTP proxy; without one, straight out, whatever proxy the environment names.
// Fails with directExitError if any attempt saw the reference address, otherwise with the
// last finished attempt's error: "invalid_probe_response", "http_" and the status, or the
// transport's error (the context's error when the first attempt never finished).
Result<nlohmann::json> probe(const Context& ctx, const ProbeService& service, std::string_view proxyAddress,
                             std::chrono::milliseconds limit, const std::optional<IpAddress>& reference,
                             const ProbeTiming& timing = {});

// The answer's "ip" as an address; nullopt when it is missing, not a string or not an
// address. A null answer is no answer.
std::optional<IpAddress> probeIP(const nlohmann::json& answer);

// "direct" when the answer shows the reference address, else "confirmed" when the service
// named one of its exits ("mirtal"), else "unconfirmed".
std::string exitCheck(const nlohmann::json& answer, const std::optional<IpAddress>& reference);

}  // namespace mirtal
