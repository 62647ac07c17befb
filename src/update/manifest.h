#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// What the site offers as the newest build, as published at "/win/latest.json".
struct Manifest {
  int VersionCode = 0;
  std::string VersionName;
  std::string URL;        // always "https://..." once read
  std::string SHA256;     // 64 characters, lower case once read
  std::int64_t Size = 0;  // checked only when an update is staged in the protected folder
};

// The largest executable an update may bring.
inline constexpr std::int64_t kUpdateSizeLimit = 314'572'800;

// Reads a manifest: the checksum is trimmed and lower-cased, then the manifest must have a
// version code above 0, a 64-character checksum and an address that begins with "https://"
// exactly ("manifest_invalid" otherwise). Text that is not a JSON object with these keys of
// these types gives "manifest_json". It need not be newer than the running build.
Result<Manifest> parseManifest(std::string_view body);

}  // namespace mirtal
