#include "platform/process.h"

#include <utility>

// What owning a child and its pipe means on every system; closing them is each system's own
// (release() in process_<os>.cpp).

namespace mirtal {

OutputPipe::OutputPipe(OutputPipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)), wake_(std::exchange(other.wake_, -1)) {}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    release();
    readEnd_ = std::exchange(other.readEnd_, -1);
    wake_ = std::exchange(other.wake_, -1);
  }
  return *this;
}

OutputPipe::~OutputPipe() { release(); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, -1)),
      output_(std::move(other.output_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, -1);
    output_ = std::move(other.output_);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

Process::~Process() { release(); }

}  // namespace mirtal
