#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/pipe.h"

namespace mirtal::testing {

// A stand-in for the service on a control socket: reads one request line per connection and
// writes back what `answer` makes of it; an empty answer closes the connection unanswered.
class LineService {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  LineService(const std::string& pipe, Answer answer)
      : listener_(std::move(*PipeListener::create(pipe))), answer_(std::move(answer)) {
    thread_ = std::jthread([this] {
      while (auto connection = listener_.accept()) {
        connection->setDeadline(PipeConnection::Clock::now() + std::chrono::seconds(2));
        char buffer[4096];
        std::string request;
        while (request.find('\n') == std::string::npos) {
          auto n = connection->readSome(buffer, sizeof buffer);
          if (!n || *n == 0) break;
          request.append(buffer, *n);
        }
        if (std::string line = answer_(request); !line.empty()) (void)connection->writeAll(line + "\n");
      }
    });
  }
  ~LineService() {
    listener_.close();
    thread_.join();
  }
  LineService(const LineService&) = delete;
  LineService& operator=(const LineService&) = delete;

 private:
  PipeListener listener_;
  Answer answer_;
  std::jthread thread_;
};

}  // namespace mirtal::testing
