#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/pipe.h"

namespace mirtal::testing {

// A stand-in for the service on a control socket: every connection is handed to `handle`,
// one after another, on the stand-in's own thread.
class PipeStandIn {
 public:
  using Handler = std::function<void(PipeConnection&)>;

  PipeStandIn(const std::string& pipe, Handler handle) : listener_(listen(pipe)), handle_(std::move(handle)) {
    thread_ = std::jthread([this] {
      while (auto connection = listener_.accept()) handle_(*connection);
    });
  }
  ~PipeStandIn() {
    listener_.close();
    thread_.join();
  }
  PipeStandIn(const PipeStandIn&) = delete;
  PipeStandIn& operator=(const PipeStandIn&) = delete;

 private:
  static PipeListener listen(const std::string& pipe) {
    auto listener = PipeListener::create(pipe);
    if (!listener) throw std::runtime_error(listener.error().text());
    return std::move(*listener);
  }

  PipeListener listener_;
  Handler handle_;
  std::jthread thread_;
};

// A stand-in that reads one request line per connection and writes back what `answer` makes
// of it; an empty answer closes the connection unanswered.
class LineService : public PipeStandIn {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  LineService(const std::string& pipe, Answer answer)
      : PipeStandIn(pipe, [answer = std::move(answer)](PipeConnection& connection) {
          connection.setDeadline(PipeConnection::Clock::now() + std::chrono::seconds(2));
          char buffer[4096];
          std::string request;
          while (request.find('\n') == std::string::npos) {
            auto n = connection.readSome(buffer, sizeof buffer);
            if (!n || *n == 0) break;
            request.append(buffer, *n);
          }
          if (std::string line = answer(request); !line.empty()) (void)connection.writeAll(line + "\n");
        }) {}
};

}  // namespace mirtal::testing
