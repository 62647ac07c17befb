#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "api/transport.h"
#include "update/manifest.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

struct UpdateSourceSettings {
  // The service's web site: the manifest is its "/win/latest.json". Must be https.
  std::string siteOrigin;
  // An extra trusted CA (PEM) added to the system's roots; empty for none.
  std::filesystem::path caFile;
  std::chrono::milliseconds manifestTimeout{20'000};
  std::chrono::milliseconds downloadTimeout{900'000};
};

// The site's side of updates: the manifest and the executables it names, over HTTPS only.
class UpdateSource {
 public:
  explicit UpdateSource(UpdateSourceSettings settings);

  // The manifest, asked for with "?t=" and the Unix time so that no cache answers; at most
  // 64 KiB of it is read. "manifest_http_<status>" for an answer other than 200.
  Result<Manifest> fetchManifest(const Context& ctx) const;
  // Streams the executable at the address into the destination (created or truncated), at
  // most kUpdateSizeLimit bytes of it: a longer one is cut, and its checksum then fails.
  // The SHA-256 of what was written; "update_http_<status>" for an answer other than 200.
  Result<std::string> downloadFile(const Context& ctx, const std::string& url,
                                   const std::filesystem::path& destination) const;
  // Where the user downloads the setup program when updates must come through it.
  std::string setupAddress() const { return settings_.siteOrigin + "/win/MirtalVPN-Setup.exe"; }

 private:
  UpdateSourceSettings settings_;
  Transport transport_;
};

}  // namespace mirtal
