#include "devservice/update_site.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "update/checksum.h"

namespace mirtal::devservice {

Result<UpdateSite> UpdateSite::publish(PublishedBuild build) {
  if (build.versionCode <= 0) return fail("devservice: an update needs a version code above 0");
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(build.file, ec);
  if (ec) return fail("devservice: the update " + build.file.string() + ": " + ec.message());
  auto sha256 = fileSHA256(build.file);
  if (!sha256) return fail(sha256.error());
  return UpdateSite(std::move(build), std::move(*sha256), size);
}

UpdateSite::UpdateSite(PublishedBuild build, std::string sha256, std::uintmax_t size)
    : build_(std::move(build)), sha256_(std::move(sha256)), size_(size) {}

std::string UpdateSite::fileAddress() const { return "/win/MirtalVPN-" + std::to_string(build_.versionCode) + ".exe"; }

bool UpdateSite::serve(const std::string& origin, const httplib::Request& request, httplib::Response& response) const {
  if (request.method != "GET") return false;
  if (request.path == "/win/latest.json") {
    const nlohmann::json manifest = {{"version_code", build_.versionCode},
                                     {"version_name", build_.versionName},
                                     {"url", origin + fileAddress()},
                                     {"sha256", sha256_},
                                     {"size", size_}};
    response.set_content(manifest.dump(), "application/json");
    return true;
  }
  if (request.path != fileAddress()) return false;
  auto file = std::make_shared<std::ifstream>(build_.file, std::ios::binary);
  if (!*file) {
    response.status = 500;
    return true;
  }
  response.set_content_provider(
      size_, "application/octet-stream", [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char block[64 * 1024];
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(block, static_cast<std::streamsize>(std::min(length, sizeof block)));
        return file->gcount() > 0 && sink.write(block, static_cast<std::size_t>(file->gcount()));
      });
  return true;
}

}  // namespace mirtal::devservice
