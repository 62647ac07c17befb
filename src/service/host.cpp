#include "service/host.h"

#include "platform/machine.h"
#include "service/sanitize.h"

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

bool takesOperationLock(const std::string& cmd) {
  return cmd == "start" || cmd == "stop" || cmd == "unload" || cmd == "update";
}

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
  };
  while (auto connection = listener_.accept()) {
    // An account that already holds its share, or one that cannot be named, is closed
    // unanswered; so is a connection that gets no thread, with the task that was to hold it.
    auto peer = connection->peer();
    if (!peer) continue;
    auto slot = peerSlots_.take(*peer);
    if (!slot) continue;
    auto accepted = std::make_shared<Accepted>(std::move(*connection), std::move(*slot));
    handlers_.spawn([this, accepted](std::stop_token) {
      handle(std::move(accepted->connection), std::move(accepted->slot));
    });
  }
}

void mirtalService::handle(PipeConnection connection, PeerSlots::Slot slot) {
  connection.setDeadline(PipeConnection::Clock::now() + options_.connectionDeadline);
  {
    std::lock_guard lock(connectionsMu_);
    if (closing_) return;
    connections_.insert(&connection);
  }
  // A request that the stream, the deadline or the size limit cuts short gets no answer.
  if (PipeLine line = readLine(connection, kMaxRequestLine); line.ended) {
    auto request = decodeRequest(line.text);
    svcResponse response = request ? dispatch(*request) : errorResponse("bad_request");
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

svcResponse mirtalService::dispatch(const svcRequest& request) {
  const std::string& cmd = request.Cmd;
  std::unique_lock<std::mutex> operation;
  if (takesOperationLock(cmd)) {
    operation = std::unique_lock(opMu_);
    // A request that waited for the lock while the service was stopping must not start
    // anything behind shutdown's back.
    std::lock_guard lock(mu_);
    if (stopping_) return errorResponse("service_stopping");
  }

  if (cmd == "hello") {
    svcResponse response = okResponse();
    response.Version = MIRTAL_VERSION_NAME;
    response.Code = MIRTAL_VERSION_CODE;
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
    svcResponse response = okResponse();
    response.Log = core_.logTail(kServiceLogTail);
    return response;
  }
  if (cmd == "start") {
    auto config = sanitizeServiceConfig(request.Config);
    if (!config) return errorResponse("bad_config");
    {
      std::lock_guard lock(mu_);
      exitErr_.clear();
    }
    if (auto started = core_.start(*config, request.SocksPort); !started)
      return errorResponse(errorCode(started.error()));
    return okResponse();
  }
  if (cmd == "stop") {
    core_.stop();
    return okResponse();
  }
  if (cmd == "unload") {
    auto outcome = options_.unload(request.Names);
    svcResponse response = okResponse();
    response.Killed = std::move(outcome.killed);
    response.Failed = std::move(outcome.failed);
    return response;
  }
  if (cmd == "update") {
    if (auto applied = options_.applyUpdate(request.Path); !applied)
      return errorResponse(errorCode(applied.error()));
    handlers_.spawn([this](std::stop_token stop) {
      if (sleepUnlessStopped(stop, options_.restartDelay)) options_.requestRestart();
    });
    return okResponse();
  }
  return errorResponse("unknown_command");
}

}  // namespace mirtal
