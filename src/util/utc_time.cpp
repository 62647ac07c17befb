#include "util/utc_time.h"

#include <cstdio>

namespace mirtal {

namespace {

// Built from the calendar types rather than <format>, which the Windows toolchain lacks.
std::string dateAndTime(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const auto second = floor<seconds>(moment);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

std::string utcText(std::chrono::system_clock::time_point moment) { return dateAndTime(moment) + "Z"; }

std::string localText(std::chrono::system_clock::time_point moment, std::chrono::seconds offset) {
  using namespace std::chrono;
  if (offset == seconds(0)) return utcText(moment);
  const auto minutesAhead = duration_cast<minutes>(offset).count();
  const auto magnitude = minutesAhead < 0 ? -minutesAhead : minutesAhead;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutesAhead < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                static_cast<int>(magnitude % 60));
  return dateAndTime(moment + offset) + zone;
}

}  // namespace mirtal
