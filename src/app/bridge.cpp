#include "app/bridge.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/event_hub.h"
#include "app/guarded_server.h"
#include "app/refused_page.h"
#include "app/runtime_script.h"
#include "platform/random.h"
#include "util/json_text.h"
#include "util/jsonread.h"
#include "util/text.h"

namespace mirtal {

namespace {

// What waits for the answer to the call that this thread is handling (see afterAnswer).
thread_local bool answeringCall = false;
thread_local std::vector<std::function<void()>> afterThisAnswer;

using nlohmann::json;

constexpr const char* kCookieName = "mirtal_session";
constexpr const char* kEventsPath = "/bridge/events";
constexpr const char* kCallPath = "/bridge/call";
constexpr const char* kClipboardPath = "/bridge/clipboard";
// A connection takes a worker only once its request head is in, and anyone else's request is
// answered at once: the workers are the page's. An open event stream holds one for as long as
// it is open (at most kMaxEventStreams), and so does a call, which may block for seconds.
// Workers start as requests need them, up to kWorkers.
constexpr std::size_t kWorkers = 32;
constexpr std::size_t kMaxEventStreams = 8;
constexpr std::size_t kMaxBodyBytes = 1 << 20;

ConnectionLimits connectionLimits() {
  // Room for the head and for the framing of a body sent in chunks.
  return {.requestBytes = 2 * kMaxBodyBytes, .streamPaths = {kEventsPath}};
}

// From the system's source rather than OpenSSL's generator, whose set-up would cost the start
// several milliseconds.
Result<std::string> randomToken() {
  unsigned char bytes[32];
  if (!fillSecureRandom(bytes)) return fail("bridge: no random bytes for the session");
  return lowerHex(bytes);
}

// Compares every byte whatever the first difference, so the time taken tells nothing of how
// much of a guess was right.
bool sameSecret(const std::string& given, const std::string& expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

std::string contentType(std::string_view path) {
  static const std::map<std::string_view, const char*> types = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto it = types.find(path.substr(dot)); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// Sends the bytes as they are. The page and the bridge share one machine, where compressing
// only costs time: the library compresses every text answer the page accepts compressed, at
// its slowest setting, but leaves answers of a known length from a provider alone.
void answerUncompressed(httplib::Response& res, std::string_view bytes, const std::string& type) {
  res.set_content_provider(bytes.size(), type, [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    return sink.write(bytes.data() + offset, length);
  });
}

void answerUncompressed(httplib::Response& res, std::string bytes, const std::string& type) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  res.set_content_provider(owned->size(), type, [owned](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    return sink.write(owned->data() + offset, length);
  });
}

void answerJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  answerUncompressed(res, compactJson(body), "application/json");
}

void answerError(httplib::Response& res, int status, const std::string& text) {
  answerJson(res, status, {{"error", text}});
}

// A browser that opens an address it may not use, rather than a script that calls.
bool isNavigation(const httplib::Request& req) {
  return req.method == "GET" && req.get_header_value("Accept").find("text/html") != std::string::npos;
}

// A refusal: a browser that opens the address learns in words how to get a new one, while the
// page's own requests and other programs get the error as JSON.
void answerForbidden(const httplib::Request& req, httplib::Response& res) {
  if (!isNavigation(req)) return answerError(res, 403, "forbidden");
  res.status = 403;
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'none'");
  answerUncompressed(res, kRefusedPage, "text/html; charset=utf-8");
}

class BridgeServer final : public Bridge {
 public:
  explicit BridgeServer(BridgeOptions options) : options_(std::move(options)) {
    for (const auto& f : options_.assets) assets_.emplace(f.path, f.data);
    std::vector<std::string> names;
    for (const auto& m : options_.methods) {
      methods_.emplace(m.name, m.call);
      names.push_back(m.name);
    }
    runtime_ = runtimeScript(names);
  }

  ~BridgeServer() override { stop(); }

  Status begin() {
    auto code = randomToken();
    if (!code) return fail(code.error());
    auto session = randomToken();
    if (!session) return fail(session.error());
    code_ = std::move(*code);
    session_ = std::move(*session);

    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
    // A client that asks before sending its body hears the gate's answer instead of 100.
    server_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      return gate(req, res) == httplib::Server::HandlerResponse::Unhandled ? 100 : res.status;
    });
    // Called once an answer has been written (or could not be): what the call asked to run
    // after its answer runs now.
    server_.set_logger([](const httplib::Request&, const httplib::Response&) {
      answeringCall = false;
      for (auto& action : std::exchange(afterThisAnswer, {})) action();
    });
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Referrer-Policy", "no-referrer");
    });
    server_.Get(kEventsPath, [this](const httplib::Request&, httplib::Response& res) { events(res); });
    // The page's own requests: their bodies are read here, within kMaxBodyBytes however they
    // are sent, and only once the gate has let them through.
    server_.Post(kCallPath, [this](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& read) {
      if (auto body = readBody(read, res)) call(*body, res);
    });
    server_.Post(kClipboardPath, [this](const httplib::Request&, httplib::Response& res,
                                        const httplib::ContentReader& read) {
      if (auto body = readBody(read, res)) clipboard(*body, res);
    });
    server_.Get(std::string(kRuntimePath), [this](const httplib::Request&, httplib::Response& res) {
      answerUncompressed(res, std::string_view(runtime_), "text/javascript; charset=utf-8");
    });
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) { root(req, res); });
    server_.Get("/.*",
                [this](const httplib::Request& req, httplib::Response& res) { file(req, req.path, res); });

    port_ = server_.bindToAnyPort("127.0.0.1");
    if (port_ <= 0) return fail("bridge: cannot listen on 127.0.0.1");
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    host_ = "127.0.0.1:" + std::to_string(port_);
    listener_ = std::jthread([this] {
      server_.listen_after_bind();
      listenEnded_ = true;
    });
    // stop() is lost on a server that has not begun to listen yet.
    while (!server_.is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (listenEnded_) return fail("bridge: the server ended at once");
    return {};
  }

  int port() const override { return port_; }
  std::string origin() const override { return origin_; }
  std::string launchAddress() const override {
    std::lock_guard lock(codeMu_);
    return origin_ + "/?code=" + code_;
  }

  Result<std::string> renewLaunchAddress() override {
    auto code = randomToken();
    if (!code) return fail(code.error());
    std::lock_guard lock(codeMu_);
    code_ = std::move(*code);
    codeSpent_ = false;
    return origin_ + "/?code=" + code_;
  }

  void emit(const std::string& name, const JsonText& payload) override { hub_.publish(name, payload); }

  void stop() override {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    hub_.close();
    server_.stopServing();
    if (listener_.joinable()) listener_.join();
  }

 private:
  // Every request passes here with its head read and its body not: whatever the window's
  // page did not send is answered at once, and its body is never read.
  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) const {
    using enum httplib::Server::HandlerResponse;
    auto refuse = [&res](int status, const char* text) {
      answerError(res, status, text);
      return Handled;
    };
    auto forbid = [&req, &res] {
      answerForbidden(req, res);
      return Handled;
    };
    // Every request must name this server exactly: a page of another site that rebinds a name
    // of its own to 127.0.0.1 still sends its own Host.
    if (req.get_header_value("Host") != host_) return forbid();
    if (req.method == "GET") {
      if (req.path == kEventsPath && !fromPage(req, false)) return forbid();
      return Unhandled;
    }
    if (req.method != "POST") return refuse(405, "method not allowed");
    if (req.path != kCallPath && req.path != kClipboardPath) return refuse(404, "not found");
    if (!fromPage(req, true)) return forbid();
    if (req.get_header_value<std::uint64_t>("Content-Length") > kMaxBodyBytes)
      return refuse(413, "request too large");
    return Unhandled;
  }

  bool hasSession(const httplib::Request& req) const {
    auto [first, last] = req.headers.equal_range("Cookie");
    for (auto it = first; it != last; ++it) {
      std::string_view cookies = it->second;
      while (!cookies.empty()) {
        const auto end = cookies.find(';');
        std::string_view pair = cookies.substr(0, end);
        cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == kCookieName &&
            sameSecret(std::string(pair.substr(eq + 1)), session_))
          return true;
      }
    }
    return false;
  }

  // A bridge request comes from the window's own page: it carries the session cookie and,
  // where the browser sends one (always for a call), the server's own Origin.
  bool fromPage(const httplib::Request& req, bool originRequired) const {
    const bool hasOrigin = req.has_header("Origin");
    return hasSession(req) && (hasOrigin || !originRequired) &&
           (!hasOrigin || req.get_header_value("Origin") == origin_);
  }

  void root(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("code")) return file(req, "/index.html", res);
    if (!hasSession(req) && !tradeCode(req.get_param_value("code"))) return answerForbidden(req, res);
    res.set_header("Set-Cookie",
                   std::string(kCookieName) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
  }

  // The code opens exactly one session: once traded it is spent. Only the latest code counts.
  bool tradeCode(const std::string& given) {
    std::lock_guard lock(codeMu_);
    if (codeSpent_ || !sameSecret(given, code_)) return false;
    codeSpent_ = true;
    return true;
  }

  // The page's other files are the program's public data; the page itself opens only for the
  // window that traded the code, so that a browser without the session learns how to get one
  // instead of showing a page that cannot reach the bridge.
  void file(const httplib::Request& req, const std::string& path, httplib::Response& res) {
    const std::string_view name = std::string_view(path).substr(1);
    const auto it = assets_.find(name);
    if (it == assets_.end()) return answerError(res, 404, "not found");
    if (name == "index.html") {
      if (!hasSession(req)) return answerForbidden(req, res);
      return answerUncompressed(res, withRuntime(it->second), contentType(name));
    }
    answerUncompressed(res, it->second, contentType(name));
  }

  static std::optional<std::string> readBody(const httplib::ContentReader& read, httplib::Response& res) {
    std::string body;
    bool tooLarge = false;
    const bool whole = read([&](const char* data, std::size_t size) {
      tooLarge = size > kMaxBodyBytes - body.size();
      if (!tooLarge) body.append(data, size);
      return !tooLarge;
    });
    if (whole) return body;
    if (tooLarge) answerError(res, 413, "request too large");
    else answerError(res, 400, "incomplete request");
    return std::nullopt;
  }

  void call(const std::string& body, httplib::Response& res) {
    answeringCall = true;
    const auto parsed = readJson(body);
    if (!parsed || !parsed->is_object()) return answerError(res, 400, "bad JSON");
    const json& request = *parsed;
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string()) return answerError(res, 400, "no method");
    const auto found = methods_.find(method->get<std::string>());
    if (found == methods_.end())
      return answerError(res, 400, "unknown method: " + method->get<std::string>());
    const auto args = request.find("args");
    const json& arguments = args == request.end() ? emptyArgs_ : *args;
    if (!arguments.is_array()) return answerError(res, 400, "args must be a list");
    try {
      auto result = found->second(arguments);
      if (!result) return answerError(res, 400, result.error().text());
      answerUncompressed(res, "{\"result\":" + result->text + "}", "application/json");
    } catch (const std::exception& e) {
      answerError(res, 500, std::string("internal error: ") + e.what());
    }
  }

  void clipboard(const std::string& body, httplib::Response& res) {
    const auto request = readJson(body);
    if (!request || !request->is_object() || !request->contains("text") || !(*request)["text"].is_string())
      return answerError(res, 400, "expected {\"text\": <string>}");
    const bool written =
        options_.writeClipboard && options_.writeClipboard((*request)["text"].get<std::string>());
    answerJson(res, 200, {{"result", written}});
  }

  void events(httplib::Response& res) {
    auto stream = hub_.open();
    if (!stream) return answerError(res, 503, "too many event streams");
    const auto keepAlive = options_.keepAlive;
    res.set_chunked_content_provider(
        "text/event-stream", [stream, keepAlive](std::size_t, httplib::DataSink& sink) {
          auto frames = stream->next(keepAlive);
          if (!frames) return false;
          const std::string text = frames->empty() ? ": keep-alive\n\n" : *frames;
          return sink.write(text.data(), text.size());
        });
  }

  BridgeOptions options_;
  std::unordered_map<std::string_view, std::string_view> assets_;
  std::unordered_map<std::string, std::function<Result<JsonText>(const json&)>> methods_;
  const json emptyArgs_ = json::array();
  std::string runtime_;
  std::string code_, session_;
  mutable std::mutex codeMu_;
  bool codeSpent_ = false;
  int port_ = 0;
  std::string origin_, host_;
  EventHub hub_{EventHub::Limits{.maxStreams = kMaxEventStreams}};
  GuardedServer server_{connectionLimits(), kWorkers};  // after hub_: its workers hold streams of the hub
  std::jthread listener_;
  std::atomic<bool> listenEnded_ = false;
  std::mutex stopMu_;
  bool stopped_ = false;
};

}  // namespace

void afterAnswer(std::function<void()> action) {
  if (answeringCall) afterThisAnswer.push_back(std::move(action));
  else action();
}

Result<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions options) {
  auto bridge = std::make_unique<BridgeServer>(std::move(options));
  if (auto started = bridge->begin(); !started) return fail(started.error());
  return bridge;
}

}  // namespace mirtal
