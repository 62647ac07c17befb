#include "update/source.h"

#include <ctime>
#include <optional>

#include "api/api.h"
#include "update/checksum.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestReadLimit = 64 * 1024;

bool isHttps(std::string_view url) { return url.starts_with("https://"); }

// Writes the body of a 200 answer to the destination, which it creates only then; the body of
// any other answer is not read.
class FileSink : public BodySink {
 public:
  explicit FileSink(fs::path destination) : destination_(std::move(destination)) {}

  bool accepts(int status) override {
    if (status == 200) file_.emplace(destination_);
    return true;
  }

  bool write(std::string_view bytes) override { return file_ && file_->write(bytes); }

  // The SHA-256 of what was written, or the first error of creating, writing or closing.
  Result<std::string> finish() {
    if (!file_) return fail("create " + destination_.string() + ": no answer to write");
    return file_->finish();
  }

 private:
  fs::path destination_;
  std::optional<HashedFileWriter> file_;
};

}  // namespace

UpdateSource::UpdateSource(UpdateSourceSettings settings)
    : settings_(std::move(settings)), transport_(settings_.caFile) {}

Result<Manifest> UpdateSource::fetchManifest(const Context& ctx) const {
  const std::string address = settings_.siteOrigin + "/win/latest.json?t=" +
                              std::to_string(static_cast<long long>(std::time(nullptr)));
  if (!isHttps(address)) return fail("manifest_insecure: " + settings_.siteOrigin);
  auto answer = transport_.send(ctx, {.method = "GET",
                                      .url = address,
                                      .headers = {{"User-Agent", userAgent()}},
                                      .timeout = settings_.manifestTimeout,
                                      .readLimit = kManifestReadLimit});
  if (!answer) return fail(answer.error().error);
  if (answer->status != 200) return fail("manifest_http_" + std::to_string(answer->status));
  return parseManifest(answer->body);
}

Result<std::string> UpdateSource::downloadFile(const Context& ctx, const std::string& url,
                                               const fs::path& destination) const {
  if (!isHttps(url)) return fail("update_insecure: " + url);
  FileSink sink(destination);
  auto answer = transport_.send(ctx, {.method = "GET",
                                      .url = url,
                                      .headers = {{"User-Agent", userAgent()}},
                                      .timeout = settings_.downloadTimeout,
                                      .readLimit = static_cast<std::size_t>(kUpdateSizeLimit),
                                      .sink = &sink});
  if (!answer) return fail(answer.error().error);
  if (answer->status != 200) return fail("update_http_" + std::to_string(answer->status));
  return sink.finish();
}

}  // namespace mirtal
