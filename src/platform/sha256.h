#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace mirtal {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes, from the system's own implementation.
Sha256Digest sha256(std::string_view bytes);

// SHA-256 fed piece by piece, for content too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void add(std::string_view bytes);
  // The digest of everything added; the stream is spent afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirtal
