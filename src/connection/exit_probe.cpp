#include "connection/exit_probe.h"

#include "api/api.h"
#include "util/curl_support.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>

namespace mirtal {

using json = nlohmann::json;
using namespace std::string_literals;

const Error directExitError("direct_exit");

namespace {

constexpr std::size_t kReadLimit = 1'048'576;

struct Answer {
  long status = 0;
  std::string body;
};

struct Attempt {
  // One per probe; connections are never shared between attempts all the same.
  CURLM* multi;
  X509_STORE* roots;  // the system's and the extra CA's, read once per process
  std::string_view proxyAddress;
  std::chrono::milliseconds timeout;
};

// One GET of the whoami address over a connection of its own.
Result<Answer> fetchWhoami(const Context& ctx, const Attempt& attempt, const std::string& origin) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return fail("network: cannot create a request");
  CURL* e = easy.get();

  CurlSlist headers;
  for (const auto& [name, value] : identityHeaders()) {
    curl_slist* list = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (!list) return fail("network: cannot create a request");
    if (!headers) headers.reset(list);
  }
  std::string url = origin + "/app/v1/whoami";
  LimitedBody body{.data = {}, .limit = kReadLimit};
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Every attempt tests the route as it is now, never a connection from before.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(attempt.timeout.count()));
  // An explicit proxy with an empty exception list, so that no_proxy cannot bypass it; or
  // no proxy at all, so that neither the environment nor a system setting adds one.
  std::string proxy = attempt.proxyAddress.empty() ? "" : "http://" + std::string(attempt.proxyAddress);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, attempt.proxyAddress.empty() ? "*" : "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &LimitedBody::write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  useTrustedRoots(e, attempt.roots);

  CurlOutcome outcome = performTransfer(ctx, attempt.multi, e);

  if (auto ended = ctx.check(); !ended) return fail(ended.error());
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (outcome.finished && status != 0 && (outcome.result == CURLE_OK || body.cut))
    return Answer{status, std::move(body.data)};
  if (!outcome.finished) return fail("network: the request did not finish");
  return fail("network: "s + (*errorText ? errorText : curl_easy_strerror(outcome.result)));
}

// Whether the attempt's answer ends the probe.
Result<json> judge(const Answer& answer, const std::optional<IpAddress>& reference, bool& directSeen) {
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
  auto roots = trustedRoots(service.caFile);
  if (!roots) return fail(roots.error());
  initCurlOnce();

  CurlMulti multi(curl_multi_init());
  if (!multi) return fail("network: cannot create a request");

  Context probeCtx = ctx.withTimeout(limit);
  Attempt attempt{multi.get(), roots->get(), proxyAddress, timing.requestTimeout};
  bool directSeen = false;
  Error last;
  for (std::size_t k = 0;; ++k) {
    const std::string& origin = service.origins[(k + service.preferred) % service.origins.size()];
    auto answer = fetchWhoami(probeCtx, attempt, origin);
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
