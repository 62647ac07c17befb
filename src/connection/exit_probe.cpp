#include "connection/exit_probe.h"

#include "api/api.h"
#include "api/transport.h"

namespace mirtal {

using json = nlohmann::json;

const Error directExitError("direct_exit");

namespace {

constexpr std::size_t kReadLimit = 1'048'576;

// One GET of the whoami address. Every attempt tests the route as it is now, over a
// connection of its own: through the HTTP proxy at the address, or with no proxy at all,
// whatever the environment names.
Result<HttpAnswer> fetchWhoami(const Context& ctx, const Transport& transport, const std::string& origin,
                               std::string_view proxyAddress, std::chrono::milliseconds timeout) {
  auto answer = transport.send(ctx, {.method = "GET",
                                     .url = origin + "/app/v1/whoami",
                                     .headers = identityHeaders(),
                                     .body = std::nullopt,
                                     .timeout = timeout,
                                     .readLimit = kReadLimit,
                                     .proxy = std::string(proxyAddress),
                                     .freshConnection = true});
  if (!answer) return fail(answer.error().error);
  return std::move(*answer);
}

// Whether the attempt's answer ends the probe.
Result<json> judge(const HttpAnswer& answer, const std::optional<IpAddress>& reference, bool& directSeen) {
  if (answer.status != 200) return fail("http_" + std::to_string(answer.status));
  json parsed = decodeTable(answer.body);
  if (!probeIP(parsed)) return fail("invalid_probe_response");
  if (exitCheck(parsed, reference) == "direct") {
    directSeen = true;
    return fail("invalid_probe_response");
  }
  return parsed;
}

}  // namespace

std::optional<IpAddress> probeIP(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto ip = answer.find("ip");
  if (ip == answer.end() || !ip->is_string()) return std::nullopt;
  return IpAddress::parse(ip->get_ref<const std::string&>());
}

std::string exitCheck(const json& answer, const std::optional<IpAddress>& reference) {
  if (auto ip = probeIP(answer); ip && reference && *ip == *reference) return "direct";
  if (answer.is_object() && answer.contains("mirtal") && answer["mirtal"].is_object()) return "confirmed";
  return "unconfirmed";
}

Result<json> probe(const Context& ctx, const ProbeService& service, std::string_view proxyAddress,
                   std::chrono::milliseconds limit, const std::optional<IpAddress>& reference,
                   const ProbeTiming& timing) {
  if (service.origins.empty()) return fail("probe: no API origin");
  const Transport transport(service.caFile);
  Context probeCtx = ctx.withTimeout(limit);
  bool directSeen = false;
  Error last;
  for (std::size_t k = 0;; ++k) {
    const std::string& origin = service.origins[(k + service.preferred) % service.origins.size()];
    auto answer = fetchWhoami(probeCtx, transport, origin, proxyAddress, timing.requestTimeout);
    // An attempt cut short by the probe's own end learnt nothing: what the attempt before
    // it found says more about the route than the deadline does.
    if (!answer && probeCtx.done() && k > 0) break;
    auto verdict =
        answer ? judge(*answer, reference, directSeen) : Result<json>(std::unexpected(answer.error()));
    if (verdict) return verdict;
    last = verdict.error();
    if (!probeCtx.sleepFor(timing.retryInterval)) break;
  }
  return fail(directSeen ? directExitError : last);
}

}  // namespace mirtal
