#include "service/host.h"

#include <algorithm>
#include <cstdio>

#include "platform/machine.h"
#include "service/sanitize.h"
#include "util/version.h"

namespace mirtal {

namespace {

svcResponse okResponse() {
  svcResponse response;
  response.OK = true;
  return response;
}

svcResponse errorResponse(std::string code) {
  svcResponse response;
  response.Error = std::move(code);
  return response;
}

// A start that a stop overtook, or called off while it waited for its core.
constexpr const char* kStartCanceled = "core_canceled";
// A "log" from an account other than the one whose start ran the core.
constexpr const char* kNotOwner = "not_owner";

}  // namespace

mirtalService::mirtalService(HostedCore& core, ServiceHostOptions options)
    : core_(core), options_(std::move(options)), peerSlots_(options_.maxConnectionsPerPeer) {}

mirtalService::~mirtalService() { shutdown(); }

Status mirtalService::start() {
  auto listener = PipeListener::create(options_.pipe.empty() ? controlPipeName() : options_.pipe);
  if (!listener) return fail(listener.error());
  listener_ = std::move(*listener);
  serveThread_ = std::jthread([this] { serve(); });
  return {};
}

void mirtalService::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  listener_.close();
  if (serveThread_.joinable()) serveThread_.join();
  {
    auto pending = starts_.stopArrives();
    std::lock_guard operation(opMu_);
    core_.stop();
  }
  {
    std::lock_guard lock(connectionsMu_);
    closing_ = true;
    for (PipeConnection* connection : connections_) connection->interrupt();
  }
  handlers_.stopAndJoin();
}

void mirtalService::coreExited(const Error& error) {
  std::lock_guard lock(mu_);
  exitErr_ = errorCode(error);
}

void mirtalService::serve() {
  struct Accepted {
    PipeConnection connection;
    PeerSlots::Slot slot;
    std::string peer;
  };
  while (auto connection = listener_.accept()) {
    // An account that already holds its share, or one that cannot be named, is closed
    // unanswered; so is a connection that gets no thread, with the task that was to hold it.
    auto peer = connection->peer();
    if (!peer) continue;
    auto slot = peerSlots_.take(*peer);
    if (!slot) continue;
    auto accepted = std::make_shared<Accepted>(std::move(*connection), std::move(*slot), std::move(*peer));
    handlers_.spawn([this, accepted](std::stop_token stop) {
      handle(std::move(accepted->connection), std::move(accepted->slot), accepted->peer, stop);
    });
  }
}

void mirtalService::handle(PipeConnection connection, PeerSlots::Slot slot, const std::string& peer,
                           std::stop_token stop) {
  connection.setDeadline(PipeConnection::Clock::now() + options_.connectionDeadline);
  {
    std::lock_guard lock(connectionsMu_);
    if (closing_) return;
    connections_.insert(&connection);
  }
  // A request that the stream, the deadline or the size limit cuts short gets no answer.
  if (PipeLine line = readLine(connection, kMaxRequestLine); line.ended) {
    auto request = readRequest(std::move(line.text), stop);
    svcResponse response = request ? dispatch(*request, peer) : errorResponse(request.error().text());
    (void)connection.writeAll(encodeResponse(response) + "\n");
  }
  {
    std::lock_guard lock(connectionsMu_);
    connections_.erase(&connection);
  }
  // Given back before the client sees the end, so that its next call finds the place free.
  slot.release();
  connection.close();
}

Result<svcRequest> mirtalService::readRequest(std::string line, std::stop_token stop) {
  std::unique_lock turn(largeRequestMu_, std::defer_lock);
  if (line.size() > kLargeRequestLine) {
    turn.lock();
    // Those that waited for their turn while the service was stopping are not worth it.
    if (stop.stop_requested()) return fail("service_stopping");
  }
  auto request = decodeRequest(std::move(line));
  if (!request) return fail("bad_request");
  if (request->Cmd == "start") {
    // Cleaned before the start waits for the operation lock, so that a stop never waits for
    // the cleaning of someone's configuration.
    auto config = sanitizeServiceConfig(request->Config);
    if (!config) {
      // The client learns only the code; why is written where the administrator looks.
      std::string why = config.error().text();
      std::replace_if(why.begin(), why.end(), [](char c) { return c >= 0 && c < ' '; }, '?');
      std::fprintf(stderr, "start refused: %s\n", why.c_str());
      return fail("bad_config");
    }
    request->Config = std::move(*config);
  }
  return std::move(*request);
}

svcResponse mirtalService::underOperationLock(const std::function<svcResponse()>& work) {
  std::lock_guard operation(opMu_);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return errorResponse("service_stopping");
  }
  return work();
}

svcResponse mirtalService::start(const svcRequest& request, const std::string& peer) {
  auto arrival = starts_.startArrives();
  return underOperationLock([&] {
    auto ctx = starts_.startBegins(arrival);
    if (!ctx) return errorResponse(kStartCanceled);
    {
      std::lock_guard lock(mu_);
      exitErr_.clear();
      coreOwner_ = peer;
    }
    if (auto started = core_.start(request.Config, request.SocksPort, *ctx); !started)
      return errorResponse(ctx->done() ? kStartCanceled : errorCode(started.error()));
    return okResponse();
  });
}

svcResponse mirtalService::stop() {
  auto pending = starts_.stopArrives();
  return underOperationLock([&] {
    core_.stop();
    return okResponse();
  });
}

svcResponse mirtalService::dispatch(const svcRequest& request, const std::string& peer) {
  const std::string& cmd = request.Cmd;
  if (cmd == "hello") {
    svcResponse response = okResponse();
    response.Version = versionName();
    response.Code = versionCode();
    if (auto exe = executablePath()) response.Exe = exe->string();
    return response;
  }
  if (cmd == "status") {
    svcResponse response = okResponse();
    {
      std::lock_guard lock(mu_);
      response.Error = exitErr_;
    }
    response.Running = core_.running();
    return response;
  }
  if (cmd == "log") {
    {
      std::lock_guard lock(mu_);
      if (peer != serviceAccount_ && peer != coreOwner_) return errorResponse(kNotOwner);
    }
    svcResponse response = okResponse();
    response.Log = core_.logTail(kServiceLogTail);
    return response;
  }
  if (cmd == "start") return start(request, peer);
  if (cmd == "stop") return stop();
  if (cmd == "unload") {
    return underOperationLock([&] {
      auto outcome = options_.unload(request.Names);
      svcResponse response = okResponse();
      response.Killed = std::move(outcome.killed);
      response.Failed = std::move(outcome.failed);
      return response;
    });
  }
  if (cmd == "update") {
    return underOperationLock([&] {
      if (auto applied = options_.applyUpdate(request.Path); !applied)
        return errorResponse(errorCode(applied.error()));
      handlers_.spawn([this](std::stop_token stop) {
        if (sleepUnlessStopped(stop, options_.restartDelay)) options_.requestRestart();
      });
      return okResponse();
    });
  }
  return errorResponse("unknown_command");
}

}  // namespace mirtal
