#pragma once

#include <chrono>
#include <thread>

namespace mirtal::testing {

// Whether the condition comes to hold within the limit, looked at every 20 ms.
template <typename Condition>
bool eventually(Condition holds, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mirtal::testing
