#include "platform/pipe.h"

#include <utility>

// What owning a pipe's end means on every system; closing it is each system's own (close()
// and release() in pipe_<os>.cpp).

namespace mirtal {

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), deadline_(other.deadline_) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    deadline_ = other.deadline_;
  }
  return *this;
}

PipeConnection::~PipeConnection() { close(); }

PipeListener::PipeListener(PipeListener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      name_(std::move(other.name_)),
      closing_(std::move(other.closing_)) {}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
    name_ = std::move(other.name_);
    closing_ = std::move(other.closing_);
  }
  return *this;
}

PipeListener::~PipeListener() { release(); }

}  // namespace mirtal
