#include "update/source.h"

#include <ctime>
#include <fstream>

#include "api/api.h"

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
    wanted_ = status == 200;
    if (!wanted_) return true;
    file_.open(destination_, std::ios::binary | std::ios::trunc);
    if (!file_) error_ = Error("create " + destination_.string() + ": cannot open");
    return true;
  }

  bool write(std::string_view bytes) override {
    if (!wanted_ || error_) return false;
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file_) error_ = Error("write " + destination_.string() + ": write error");
    return !error_;
  }

  // The first error of creating or writing, else that of closing.
  Status close() {
    if (file_.is_open()) {
      file_.close();
      if (!error_ && file_.fail()) error_ = Error("close " + destination_.string() + ": write error");
    }
    if (error_) return fail(*error_);
    return {};
  }

 private:
  fs::path destination_;
  bool wanted_ = false;
  std::ofstream file_;
  std::optional<Error> error_;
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

Status UpdateSource::downloadFile(const Context& ctx, const std::string& url,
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
  return sink.close();
}

}  // namespace mirtal
