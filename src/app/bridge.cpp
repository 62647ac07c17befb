#include "app/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <httplib.h>

#include "app/event_hub.h"
#include "app/runtime_script.h"

namespace mirtal {

namespace {

using nlohmann::json;

constexpr const char* kCookieName = "mirtal_session";
// Every open event stream holds a worker for as long as it is open, and so does an idle
// keep-alive connection (a browser keeps up to six per host); the rest run calls, which may
// block for seconds.
constexpr std::size_t kWorkers = 32;
constexpr std::size_t kMaxEventStreams = 8;
constexpr std::size_t kMaxRequestBytes = 1 << 20;
// An idle keep-alive connection is only let go when this runs out, and stopping the server
// waits for it: short, as reconnecting over loopback costs nothing.
constexpr time_t kKeepAliveSeconds = 1;

Result<std::string> randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("bridge: no random bytes for the session");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool sameSecret(const std::string& given, const std::string& expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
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

std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void answerJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJson(body), "application/json");
}

void answerError(httplib::Response& res, int status, const std::string& text) {
  answerJson(res, status, {{"error", text}});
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

    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_.set_payload_max_length(kMaxRequestBytes);
    server_.set_keep_alive_timeout(kKeepAliveSeconds);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Referrer-Policy", "no-referrer");
    });
    server_.Get("/bridge/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    server_.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) { call(req, res); });
    server_.Post("/bridge/clipboard",
                 [this](const httplib::Request& req, httplib::Response& res) { clipboard(req, res); });
    server_.Get(std::string(kRuntimePath), [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(runtime_, "text/javascript; charset=utf-8");
    });
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) { root(req, res); });
    server_.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) { file(req.path, res); });

    port_ = server_.bind_to_any_port("127.0.0.1");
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
  std::string launchAddress() const override { return origin_ + "/?code=" + code_; }

  void emit(const std::string& name, const json& payload) override { hub_.publish(name, payload); }

  void stop() override {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    hub_.close();
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

 private:
  // Every request must name this server exactly: a page of another site that rebinds a name
  // of its own to 127.0.0.1 still sends its own Host.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != host_) {
      answerError(res, 403, "forbidden");
      return false;
    }
    return true;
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
  bool fromPage(const httplib::Request& req, httplib::Response& res, bool originRequired) const {
    const bool hasOrigin = req.has_header("Origin");
    if (!hasSession(req) || (originRequired && !hasOrigin) ||
        (hasOrigin && req.get_header_value("Origin") != origin_)) {
      answerError(res, 403, "forbidden");
      return false;
    }
    return true;
  }

  void root(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("code")) return file("/index.html", res);
    if (!hasSession(req) && !tradeCode(req.get_param_value("code"))) return answerError(res, 403, "forbidden");
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
  }

  // The code opens exactly one session: once traded it is spent.
  bool tradeCode(const std::string& given) {
    std::lock_guard lock(codeMu_);
    if (codeSpent_ || !sameSecret(given, code_)) return false;
    codeSpent_ = true;
    return true;
  }

  void file(const std::string& path, httplib::Response& res) {
    const std::string_view name = std::string_view(path).substr(1);
    const auto it = assets_.find(name);
    if (it == assets_.end()) return answerError(res, 404, "not found");
    if (name == "index.html") return res.set_content(withRuntime(it->second), contentType(name));
    res.set_content(it->second.data(), it->second.size(), contentType(name));
  }

  void call(const httplib::Request& req, httplib::Response& res) {
    if (!fromPage(req, res, true)) return;
    const json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return answerError(res, 400, "bad JSON");
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string()) return answerError(res, 400, "no method");
    const auto found = methods_.find(method->get<std::string>());
    if (found == methods_.end()) return answerError(res, 400, "unknown method: " + method->get<std::string>());
    const auto args = request.find("args");
    const json& arguments = args == request.end() ? emptyArgs_ : *args;
    if (!arguments.is_array()) return answerError(res, 400, "args must be a list");
    try {
      auto result = found->second(arguments);
      if (!result) return answerError(res, 400, result.error().text());
      answerJson(res, 200, {{"result", std::move(*result)}});
    } catch (const std::exception& e) {
      answerError(res, 500, std::string("internal error: ") + e.what());
    }
  }

  void clipboard(const httplib::Request& req, httplib::Response& res) {
    if (!fromPage(req, res, true)) return;
    const json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("text") || !request["text"].is_string())
      return answerError(res, 400, "expected {\"text\": <string>}");
    const bool written = options_.writeClipboard && options_.writeClipboard(request["text"].get<std::string>());
    answerJson(res, 200, {{"result", written}});
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!fromPage(req, res, false)) return;
    auto stream = hub_.open();
    if (!stream) return answerError(res, 503, "too many event streams");
    const auto keepAlive = options_.keepAlive;
    res.set_chunked_content_provider("text/event-stream",
                                     [stream, keepAlive](std::size_t, httplib::DataSink& sink) {
                                       auto frames = stream->next(keepAlive);
                                       if (!frames) return false;
                                       const std::string text = frames->empty() ? ": keep-alive\n\n" : *frames;
                                       return sink.write(text.data(), text.size());
                                     });
  }

  BridgeOptions options_;
  std::unordered_map<std::string_view, std::string_view> assets_;
  std::unordered_map<std::string, std::function<Result<json>(const json&)>> methods_;
  const json emptyArgs_ = json::array();
  std::string runtime_;
  std::string code_, session_;
  std::mutex codeMu_;
  bool codeSpent_ = false;
  int port_ = 0;
  std::string origin_, host_;
  EventHub hub_{EventHub::Limits{.maxStreams = kMaxEventStreams}};
  httplib::Server server_;  // after hub_: its workers hold streams of the hub
  std::jthread listener_;
  std::atomic<bool> listenEnded_ = false;
  std::mutex stopMu_;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions options) {
  auto bridge = std::make_unique<BridgeServer>(std::move(options));
  if (auto started = bridge->begin(); !started) return fail(started.error());
  return bridge;
}

}  // namespace mirtal
