#include "update/checksum.h"

#include <array>
#include <fstream>

#include "platform/sha256.h"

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : digest.finish()) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

}  // namespace mirtal
