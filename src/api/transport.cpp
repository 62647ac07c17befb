#include "api/transport.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "api/http1.h"
#include "api/proxy_route.h"
#include "platform/net.h"
#include "util/text.h"

namespace mirtal {

namespace {

// How long and how many idle connections are kept for later requests.
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::size_t kIdleMost = 4;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// A header value must not be able to end its line and start another one.
bool isSafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What a request line can carry as its target: printable ASCII without spaces.
bool isRequestTarget(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool isUnreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// Percent-encodes every byte but the unreserved ones; `space` stands for an encoded space.
std::string percentEncode(std::string_view text, std::string_view space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += space;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::unexpected<SendFailure> unbuildable(std::string text) {
  return std::unexpected(SendFailure{Error(std::move(text)), true});
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void setHeader(HeaderList& headers, std::string_view name, std::string value) {
  auto key = toLowerAscii(name);
  for (auto& [n, v] : headers) {
    if (toLowerAscii(n) == key) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string escapePathSegment(std::string_view text) { return percentEncode(text, "%20"); }

std::string escapeQueryComponent(std::string_view text) { return percentEncode(text, "+"); }

// Connections whose answers were read whole, for the next request on the same route.
class Transport::IdleConnections {
 public:
  std::optional<TcpConnection> take(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::erase_if(kept_, [&](const Kept& k) { return now - k.since > kIdleLimit; });
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->key != key) continue;
      TcpConnection connection = std::move(it->connection);
      kept_.erase(it);
      // One the server has closed, or that holds bytes nobody asked for, carries nothing.
      if (connection.idle()) return connection;
      return std::nullopt;
    }
    return std::nullopt;
  }

  void keep(std::string key, TcpConnection connection) {
    std::lock_guard lock(mu_);
    if (kept_.size() == kIdleMost) kept_.pop_front();
    kept_.push_back({std::move(key), std::move(connection), Clock::now()});
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string key;
    TcpConnection connection;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::deque<Kept> kept_;
};

Transport::Transport(std::filesystem::path caFile)
    : caFile_(std::move(caFile)), idle_(std::make_unique<IdleConnections>()) {}

Transport::~Transport() = default;

Status Transport::rootsLoaded() const {
  std::call_once(rootsChecked_, [this] { roots_ = loadTrustedRoots(caFile_); });
  return roots_;
}

namespace {

// A new connection to the route's address: straight or through a tunnel, TLS for https.
Result<TcpConnection> openConnection(const Context& ctx, const Route& route, const std::filesystem::path& caFile) {
  const WebAddress& first = route.proxy ? *route.proxy : route.address;
  auto connection = dialTcp(ctx, first.host, first.port);
  if (!connection) return connection;
  if (!route.address.isTls()) return connection;
  if (route.proxy)
    if (auto tunnel = openTunnel(ctx, *connection, route.address.authority(true)); !tunnel) return fail(tunnel.error());
  if (auto tls = connection->startTls(ctx, {route.address.host, caFile}); !tls) return fail(tls.error());
  return connection;
}

}  // namespace

std::expected<HttpAnswer, SendFailure> Transport::send(const Context& ctx, const HttpRequest& request) const {
  if (!isToken(request.method)) return unbuildable("bad_request: invalid method \"" + request.method + "\"");
  auto address = parseWebAddress(request.url);
  if (!address || !address->userinfo.empty() || !isRequestTarget(address->target))
    return unbuildable("bad_request: invalid address \"" + request.url + "\"");
  for (const auto& [name, value] : request.headers)
    if (!isToken(name) || !isSafeHeaderValue(value)) return unbuildable("bad_request: invalid header " + name);
  auto route = routeFor(std::move(*address), request.proxy);
  if (!route) return unbuildable(route.error().text());
  if (route->address.isTls())
    if (auto roots = rootsLoaded(); !roots) return unbuildable(roots.error().text());

  // A request in the clear through a proxy names the whole address; the proxy connects.
  const std::string absolute = route->address.origin() + route->address.target;
  const bool proxiedInClear = route->proxy && !route->address.isTls();
  const std::string authority = route->address.authority();
  const std::string head =
      requestHead({request.method, proxiedInClear ? absolute : route->address.target, authority}, request.headers,
                  request.body ? std::optional(request.body->size()) : std::nullopt, !request.freshConnection);

  const Context attempt = request.timeout.count() > 0 ? ctx.withTimeout(request.timeout) : ctx;
  auto failure = [&](const Error& error) {
    if (auto ended = ctx.err()) return std::unexpected(SendFailure{*ended, false});
    if (attempt.done()) return std::unexpected(SendFailure{Error("network: timeout"), false});
    return std::unexpected(SendFailure{Error("network: " + error.text()), false});
  };
  const std::string key = route->key();
  while (true) {
    auto kept = request.freshConnection ? std::nullopt : idle_->take(key);
    const bool reused = kept.has_value();
    auto connection = reused ? Result<TcpConnection>(std::move(*kept)) : openConnection(attempt, *route, caFile_);
    if (!connection) return failure(connection.error());
    auto answer = exchange(attempt, *connection, head, request.body, request.method == "HEAD",
                           request.readLimit, request.sink);
    if (answer) {
      if (answer->reusable && !request.freshConnection) idle_->keep(key, std::move(*connection));
      return std::move(answer->answer);
    }
    // A kept connection that the server closed meanwhile: the request never reached it.
    if (reused && answer.error().nothingReceived && !attempt.done()) continue;
    return failure(answer.error().error);
  }
}

}  // namespace mirtal
