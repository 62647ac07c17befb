#include "devservice/fake_service.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace mirtal::devservice {

namespace {

// Enough workers for requests that are held back while others keep flowing.
constexpr std::size_t kWorkers = 16;
// Idle keep-alive connections end soon, so that closing a listener takes little time.
constexpr time_t kKeepAliveSeconds = 1;

// Entries that httplib adds to the received headers itself.
bool isPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

Result<std::filesystem::path> makeTempDir() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) / ("mirtal-devservice-" + randomHex(8));
  if (ec || !std::filesystem::create_directory(dir, ec))
    return fail("devservice: cannot create a temporary folder");
  return dir;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

struct FakeService::Listener {
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  bool closing = false;
  std::jthread thread;
};

Result<std::unique_ptr<FakeService>> FakeService::start(FakeServiceOptions options) {
  std::vector<std::string> hosts = {"127.0.0.1", "localhost", "::1"};
  if (std::find(hosts.begin(), hosts.end(), options.host) == hosts.end()) hosts.push_back(options.host);
  auto tls = TlsOrigins::create(hosts);
  if (!tls) return fail(tls.error());

  std::unique_ptr<FakeService> service(new FakeService(std::move(options), std::move(*tls)));
  if (const auto& update = service->options_.update) {
    auto site = UpdateSite::publish(*update);
    if (!site) return fail(site.error());
    service->updates_ = std::move(*site);
  }
  if (service->caFile_.empty()) {
    auto dir = makeTempDir();
    if (!dir) return fail(dir.error());
    service->tempDir_ = *dir;
    service->caFile_ = *dir / "ca.pem";
  }
  if (auto written = service->tls_->writeCA(service->caFile_); !written) return fail(written.error());

  const auto& opts = service->options_;
  std::size_t count = opts.ports.size() + (opts.sitePort ? 1 : 0);
  for (std::size_t i = 0; i < count; ++i) {
    service->listeners_.push_back(std::make_unique<Listener>());
    int port = i < opts.ports.size() ? opts.ports[i] : *opts.sitePort;
    if (auto opened = service->open(i, port); !opened) return fail(opened.error());
    std::string scheme = i < opts.ports.size() ? "https://" : "http://";
    std::string origin = scheme + opts.host + ":" + std::to_string(service->listeners_[i]->port);
    (i < opts.ports.size() ? service->origins_.push_back(origin) : void(service->siteOrigin_ = origin));
  }
  if (service->siteOrigin_.empty() && !service->origins_.empty())
    service->siteOrigin_ = service->origins_.front();
  service->backend_.setSiteOrigin(service->siteOrigin_);
  return service;
}

std::string FakeService::originList() const {
  std::string list;
  for (const auto& origin : origins_) list += (list.empty() ? "" : ",") + origin;
  return list;
}

FakeService::FakeService(FakeServiceOptions options, std::unique_ptr<TlsOrigins> tls)
    : options_(std::move(options)),
      tls_(std::move(tls)),
      backend_(options_.backend),
      caFile_(options_.caFile) {}

FakeService::~FakeService() {
  for (auto& listener : listeners_) close(*listener);
  if (!tempDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

Status FakeService::open(std::size_t index, int port) {
  Listener& listener = *listeners_[index];
  bool tls = index < options_.ports.size();
  std::unique_ptr<httplib::Server> server = tls ? tls_->newServer() : std::make_unique<httplib::Server>();
  if (!server->is_valid()) return fail("devservice: cannot set up TLS");
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(100000);
  auto handler = [this, index](const httplib::Request& req, httplib::Response& res) {
    serve(index, req, res);
  };
  server->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler);

  const int serverPort = tls ? tls_->serverPort(port) : port;
  const int bound = serverPort == 0 ? server->bind_to_any_port(options_.host)
                                    : (server->bind_to_port(options_.host, serverPort) ? serverPort : -1);
  if (bound <= 0)
    return fail("devservice: cannot listen on " + options_.host + ":" + std::to_string(serverPort));
  {
    std::lock_guard lock(mu_);
    listener.closing = false;
  }
  listener.server = std::move(server);
  listener.thread = std::jthread([s = listener.server.get()] { s->listen_after_bind(); });
  // A server that is stopped before its loop runs would never notice; wait for the loop.
  while (!listener.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!tls) {
    listener.port = bound;
    return {};
  }
  auto exposed = tls_->expose(index, port, bound);
  if (!exposed) {
    close(listener);
    return fail(exposed.error());
  }
  listener.port = *exposed;
  return {};
}

void FakeService::close(Listener& listener) {
  if (!listener.server) return;
  {
    std::lock_guard lock(mu_);
    listener.closing = true;
  }
  cv_.notify_all();
  listener.server->stop();
  if (listener.thread.joinable()) listener.thread.join();
  listener.server.reset();
}

void FakeService::refuse(std::size_t origin) {
  close(*listeners_.at(origin));
  if (origin < options_.ports.size()) {
    if (auto withdrawn = tls_->withdraw(origin); !withdrawn)
      std::fprintf(stderr, "devservice: %s\n", withdrawn.error().text().c_str());
  }
}

Status FakeService::reopen(std::size_t origin) {
  Listener& listener = *listeners_.at(origin);
  if (listener.server) return {};
  return open(origin, listener.port);
}

void FakeService::script(std::optional<std::size_t> origin, std::string method, std::string path,
                         Scripted answer) {
  std::lock_guard lock(mu_);
  scripts_.push_back({origin, std::move(method), std::move(path), std::move(answer)});
}

void FakeService::clearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeService::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<Scripted> FakeService::takeScript(std::size_t origin, const httplib::Request& request) {
  std::lock_guard lock(mu_);
  auto matches = [&](const Route& r) {
    return r.method == request.method && r.path == request.path && (!r.origin || *r.origin == origin);
  };
  auto it = std::find_if(scripts_.begin(), scripts_.end(), matches);
  if (it == scripts_.end()) return std::nullopt;
  Scripted answer = it->answer;
  if (it->answer.times > 0 && --it->answer.times == 0) scripts_.erase(it);
  return answer;
}

bool FakeService::hold(std::size_t origin, std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, delay, [&] { return listeners_[origin]->closing; });
}

void FakeService::serve(std::size_t origin, const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record{origin, request.method, request.target,     request.path,
                         {},     request.body,   request.remote_addr};
  for (const auto& [name, value] : request.headers)
    if (!isPseudoHeader(name)) record.headers.emplace(name, value);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(record));
  }

  if (auto scripted = takeScript(origin, request)) {
    if (scripted->delay.count() > 0 && !hold(origin, scripted->delay)) {
      response.status = 503;
      return;
    }
    response.status = scripted->status;
    response.set_content(scripted->body, scripted->contentType);
    return;
  }
  // The origin as the client addressed it: the listener's scheme and the request's host. The
  // origins' list itself is still being written while the first listeners already serve.
  const std::string address =
      (origin < options_.ports.size() ? "https://" : "http://") + request.get_header_value("Host");
  if (updates_ && updates_->serve(address, request, response)) return;
  if (auto answer = backend_.handle(request)) {
    response.status = answer->status;
    response.set_content(answer->body, answer->contentType);
    return;
  }
  response.status = 404;
  response.set_content("<!doctype html><html><body><h1>404 Not Found</h1></body></html>", "text/html");
}

}  // namespace mirtal::devservice
