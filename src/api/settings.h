#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mirtal {

// Where the service lives and how long its requests may take. The production values are
// build constants; development runs (tests, the demo against the local fake service) replace
// them through MIRTAL_API_ORIGINS (comma-separated), MIRTAL_SITE_ORIGIN and MIRTAL_CA_FILE.
struct APISettings {
  // The API origins in their fixed order: scheme and host (and port), no trailing slash.
  std::vector<std::string> origins;
  // The service's web site (update manifest, sign-in pages).
  std::string siteOrigin;
  // The service's support bot in Telegram.
  std::string supportLink;
  // An extra trusted CA certificate (PEM), added to the system's roots; empty for none.
  std::filesystem::path caFile;
  // Whole-request limits, answer body included.
  std::chrono::milliseconds requestTimeout{40'000};
  std::chrono::milliseconds reportTimeout{120'000};
};

// The host (and port, if any) of the web site, as the page names it to the user.
std::string siteHost(const APISettings& settings);

// The build constants alone.
APISettings builtInAPISettings();

// The build constants with the development variables applied; read from the environment
// on the first call and unchanged afterwards.
const APISettings& apiSettings();

// The development variables applied to the given settings; getenv stands in for the
// process environment so that the rules can be checked on their own.
APISettings applyEnvironment(APISettings settings, const char* (*getenv)(const char*));

}  // namespace mirtal
