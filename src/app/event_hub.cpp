#include "app/event_hub.h"

#include <algorithm>

namespace mirtal {

namespace {

// Compact JSON holds no line breaks, so one data line carries the whole payload.
std::string frame(const std::string& name, const JsonText& payload) {
  return "event: " + name + "\ndata: " + payload.text + "\n\n";
}

}  // namespace

std::shared_ptr<EventHub::Stream> EventHub::open() {
  std::lock_guard lock(mu_);
  if (closed_ || streams_.size() >= limits_.maxStreams) return nullptr;
  auto stream = std::make_shared<Stream>(*this);
  for (const auto& [name, text] : latest_) stream->frames_.push_back(text);
  streams_.push_back(stream.get());
  return stream;
}

void EventHub::publish(const std::string& name, const JsonText& payload) {
  // A name or a payload with a line break would forge frames of its own.
  if (name.empty() || name.find_first_of("\r\n") != std::string::npos ||
      payload.text.find_first_of("\r\n") != std::string::npos)
    return;
  std::string text = frame(name, payload);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (Stream* s : streams_) {
      if (s->frames_.size() >= limits_.maxQueuedFrames) {
        s->ended_ = true;
        s->frames_.clear();
      } else {
        s->frames_.push_back(text);
      }
    }
    latest_[name] = std::move(text);
  }
  changed_.notify_all();
}

void EventHub::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Stream* s : streams_) s->ended_ = true;
  }
  changed_.notify_all();
}

std::size_t EventHub::openStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

void EventHub::release(const Stream* stream) {
  std::lock_guard lock(mu_);
  std::erase(streams_, stream);
}

EventHub::Stream::~Stream() { hub_.release(this); }

std::optional<std::string> EventHub::Stream::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(hub_.mu_);
  hub_.changed_.wait_for(lock, wait, [&] { return ended_ || !frames_.empty(); });
  if (ended_) return std::nullopt;
  std::string out;
  for (auto& f : frames_) out += f;
  frames_.clear();
  return out;
}

}  // namespace mirtal
