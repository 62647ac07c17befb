#include "util/utc_time.h"

#include <cstdio>

namespace mirtal {

std::string utcTimestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto secs = floor<seconds>(at);
  auto day = floor<days>(secs);
  year_month_day date{day};
  hh_mm_ss time{secs - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace mirtal
