#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/instance.h"

namespace mirtal {

// What a later launch and the running instance say to each other, the same on every system:
// the launch sends one JSON line {"args": [...], "cwd": "..."}; the instance answers "ok",
// then on a line of its own what it tells the launch's user, if anything (an instance of an
// earlier build says "ok" alone). Texts travel as UTF-8.

// Neither side reads more than this from the other.
inline constexpr std::size_t kMaxInstanceMessage = 256 * 1024;
// A running instance may be between taking the lock and listening; a later launch waits this
// long for it to answer.
inline constexpr auto kInstanceAnswerWait = std::chrono::seconds(5);
// How long the instance gives a launch to send its line and to take the answer.
inline constexpr auto kInstanceLaunchWait = std::chrono::seconds(2);

std::string encodeLaunch(const Launch& launch);
// The launch in the line (without its line break); nothing when it is not one.
std::optional<Launch> decodeLaunch(const std::string& line);

std::string encodeAnswer(const std::string& told);
// What the instance told, from everything it sent; nothing when it did not take the launch.
std::optional<std::string> decodeAnswer(const std::string& text);

}  // namespace mirtal
