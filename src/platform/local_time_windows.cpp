#include "platform/local_time.h"

#include <windows.h>

#include <cstdint>

namespace mirtal {

namespace {

// 100-nanosecond ticks from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

std::int64_t ticksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

}  // namespace

std::chrono::seconds localOffsetAt(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const auto ticks = kUnixEpochTicks + duration_cast<seconds>(moment.time_since_epoch()).count() * 10'000'000;
  const FILETIME utcFile{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc;
  SYSTEMTIME local;
  FILETIME localFile;
  // The rules of the year of that moment, daylight saving included.
  if (!FileTimeToSystemTime(&utcFile, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile))
    return seconds(0);
  return seconds((ticksOf(localFile) - ticks) / 10'000'000);
}

}  // namespace mirtal
