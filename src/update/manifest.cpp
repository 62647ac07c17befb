#include "update/manifest.h"

#include "update/json_fields.h"
#include "util/jsonread.h"
#include "util/text.h"

namespace mirtal {

Result<Manifest> parseManifest(std::string_view body) {
  auto json = readJson(body);
  if (!json || !json->is_object()) return fail("manifest_json: not a JSON object");
  Manifest m;
  if (!readIntegerField(*json, "version_code", m.VersionCode) ||
      !readStringField(*json, "version_name", m.VersionName) || !readStringField(*json, "url", m.URL) ||
      !readStringField(*json, "sha256", m.SHA256) || !readIntegerField(*json, "size", m.Size))
    return fail("manifest_json: a key of the wrong type");
  m.SHA256 = toLowerAscii(trimSpace(m.SHA256));
  if (m.VersionCode <= 0 || m.SHA256.size() != 64 || !m.URL.starts_with("https://"))
    return fail("manifest_invalid");
  return m;
}

}  // namespace mirtal
