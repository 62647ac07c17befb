#include "unit/report/zip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace mirtal::testing {

namespace {

std::uint32_t read16(std::string_view bytes, std::size_t at) {
  if (at + 2 > bytes.size()) return 0;
  return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t read32(std::string_view bytes, std::size_t at) { return read16(bytes, at) | (read16(bytes, at + 2) << 16); }

std::string inflateRaw(std::string_view packed, std::size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return {};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END) << "the member's Deflate stream does not end where it should";
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the Deflate stream";
  return out;
}

}  // namespace

std::vector<ZipMember> readZip(std::string_view zip) {
  std::vector<ZipMember> members;
  if (zip.size() < 22 || read32(zip, zip.size() - 22) != 0x06054b50) {
    ADD_FAILURE() << "no end record without a comment";
    return members;
  }
  const std::size_t end = zip.size() - 22;
  const std::uint32_t count = read16(zip, end + 10);
  EXPECT_EQ(read16(zip, end + 8), count);
  const std::size_t directorySize = read32(zip, end + 12);
  std::size_t at = read32(zip, end + 16);
  EXPECT_EQ(at + directorySize, end) << "the directory does not end at the end record";
  for (std::uint32_t i = 0; i < count; ++i) {
    if (read32(zip, at) != 0x02014b50) {
      ADD_FAILURE() << "directory entry " << i << " has no signature";
      break;
    }
    ZipMember member;
    member.flags = static_cast<std::uint16_t>(read16(zip, at + 8));
    member.method = static_cast<std::uint16_t>(read16(zip, at + 10));
    const std::uint32_t crc = read32(zip, at + 16);
    const std::uint32_t packedSize = read32(zip, at + 20);
    const std::uint32_t size = read32(zip, at + 24);
    const std::uint32_t nameLength = read16(zip, at + 28);
    const std::uint32_t extra = read16(zip, at + 30);
    const std::uint32_t comment = read16(zip, at + 32);
    const std::size_t local = read32(zip, at + 42);
    member.name = std::string(zip.substr(at + 46, nameLength));
    at += 46 + nameLength + extra + comment;

    EXPECT_EQ(read32(zip, local), 0x04034b50u) << member.name;
    EXPECT_EQ(read16(zip, local + 6), member.flags) << member.name;
    EXPECT_EQ(read16(zip, local + 8), member.method) << member.name;
    EXPECT_EQ(read32(zip, local + 14), crc) << member.name;
    EXPECT_EQ(read32(zip, local + 18), packedSize) << member.name;
    EXPECT_EQ(read32(zip, local + 22), size) << member.name;
    EXPECT_EQ(zip.substr(local + 30, read16(zip, local + 26)), member.name);
    const std::uint32_t localExtra = read16(zip, local + 28);
    member.extraLength = static_cast<std::uint16_t>(extra + localExtra);
    const std::size_t dataAt = local + 30 + read16(zip, local + 26) + localExtra;
    if (dataAt + packedSize > zip.size()) {
      ADD_FAILURE() << member.name << " runs past the archive";
      break;
    }
    member.data = inflateRaw(zip.substr(dataAt, packedSize), size);
    EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(member.data.data()), member.data.size()), crc) << member.name;
    members.push_back(std::move(member));
  }
  return members;
}

}  // namespace mirtal::testing
