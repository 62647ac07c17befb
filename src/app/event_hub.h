#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json_text.h"

namespace mirtal {

// Fans the back end's events out to every open event stream of the page, as Server-Sent
// Events frames. The latest payload of each event name is kept and handed to a stream when
// it opens, so a page that loads or reconnects is current at once.
class EventHub {
 public:
  struct Limits {
    std::size_t maxStreams = 8;
    // A stream whose reader falls this far behind is ended; the page reconnects and starts
    // again from the latest payloads.
    std::size_t maxQueuedFrames = 64;
  };

  class Stream;

  EventHub() = default;
  explicit EventHub(Limits limits) : limits_(limits) {}

  // A new stream, or null when the hub is closed or full.
  std::shared_ptr<Stream> open();
  void publish(const std::string& name, const JsonText& payload);
  // Ends every stream and refuses new ones; readers waiting in next() return at once.
  void close();
  std::size_t openStreams() const;

 private:
  friend class Stream;
  void release(const Stream* stream);

  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::map<std::string, std::string> latest_;  // event name → its last frame
  std::vector<Stream*> streams_;
};

class EventHub::Stream {
 public:
  explicit Stream(EventHub& hub) : hub_(hub) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The frames queued for this stream, waiting up to `wait` for one: an empty text when the
  // wait ran out, nothing once the stream has ended.
  std::optional<std::string> next(std::chrono::milliseconds wait);

 private:
  friend class EventHub;
  EventHub& hub_;
  std::deque<std::string> frames_;  // guarded by hub_.mu_
  bool ended_ = false;              // guarded by hub_.mu_
};

}  // namespace mirtal
