#include "platform/process.h"

#include <algorithm>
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

void OutputCollector::append(std::string_view chunk) {
  if (limit_.keep == KeptOutput::first) {
    text_.append(chunk.substr(0, limit_.bytes - std::min(limit_.bytes, text_.size())));
    return;
  }
  text_.append(chunk);
  // Trimmed only once twice the limit has gathered, so each byte moves at most once.
  if (text_.size() > 2 * limit_.bytes) text_.erase(0, text_.size() - limit_.bytes);
}

std::string OutputCollector::take() {
  if (text_.size() > limit_.bytes) text_.erase(0, text_.size() - limit_.bytes);
  return std::move(text_);
}

Result<CommandOutput> runCommand(const ProcessSpec& spec, const Context& ctx, std::size_t maxOutput) {
  auto captured = captureCommand(spec, ctx, {.bytes = maxOutput, .keep = KeptOutput::first});
  if (!captured) return fail(captured.error());
  if (!captured->ended) return fail(captured->ended.error());
  return CommandOutput{.status = *captured->ended, .output = std::move(captured->output)};
}

}  // namespace mirtal
