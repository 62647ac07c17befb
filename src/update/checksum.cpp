#include "update/checksum.h"

#include <array>

#include "util/text.h"

namespace mirtal {

Result<std::string> fileSHA256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) return fail("open " + path.string() + ": cannot open");
  Sha256Stream digest;
  std::array<char, 64 * 1024> block;
  while (in) {
    in.read(block.data(), block.size());
    digest.add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return fail("read " + path.string() + ": read error");
  return lowerHex(digest.finish());
}

HashedFileWriter::HashedFileWriter(std::filesystem::path path)
    : path_(std::move(path)), file_(path_, std::ios::binary | std::ios::trunc) {
  if (!file_) error_ = Error("create " + path_.string() + ": cannot open");
}

bool HashedFileWriter::write(std::string_view bytes) {
  if (error_) return false;
  file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file_) {
    error_ = Error("write " + path_.string() + ": write error");
    return false;
  }
  digest_.add(bytes);
  return true;
}

Result<std::string> HashedFileWriter::finish() {
  if (file_.is_open()) {
    file_.close();
    if (!error_ && file_.fail()) error_ = Error("close " + path_.string() + ": write error");
  }
  if (error_) return fail(*error_);
  return lowerHex(digest_.finish());
}

}  // namespace mirtal
