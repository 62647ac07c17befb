#include "report/archive.h"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace mirtal {

namespace {

constexpr std::uint16_t kVersion = 20;  // 2.0: Deflate
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;  // 1980-01-01
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

Result<std::string> deflateRaw(std::string_view data) {
  z_stream stream{};
  // Negative window bits: a bare Deflate stream, without the zlib wrapper that ZIP does not use.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("archive: deflate cannot start");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return fail("archive: deflate failed");
  return out;
}

// The fields that the local header and the central directory's entry share.
struct Entry {
  std::string_view name;
  std::uint32_t crc = 0;
  std::uint32_t packedSize = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

void putCommonFields(std::string& out, const Entry& entry) {
  put16(out, kVersion);  // version needed to extract
  put16(out, 0);         // flags
  put16(out, kDeflate);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, entry.crc);
  put32(out, entry.packedSize);
  put32(out, entry.size);
  put16(out, static_cast<std::uint16_t>(entry.name.size()));
  put16(out, 0);  // extra field length
}

}  // namespace

Result<std::string> writeArchive(std::span<const reportFile> members) {
  if (members.size() > std::numeric_limits<std::uint16_t>::max()) return fail("archive: too many members");
  std::string archive;
  std::string directory;
  for (const reportFile& member : members) {
    if (member.name.empty() || member.name.size() > std::numeric_limits<std::uint16_t>::max())
      return fail("archive: bad member name");
    if (member.data.size() > kMax32) return fail("archive: member too large: " + member.name);
    auto packed = deflateRaw(member.data);
    if (!packed) return fail(packed.error());
    if (archive.size() > kMax32) return fail("archive: too large");
    const Entry entry{.name = member.name,
                      .crc = static_cast<std::uint32_t>(crc32_z(
                          0, reinterpret_cast<const Bytef*>(member.data.data()), member.data.size())),
                      .packedSize = static_cast<std::uint32_t>(packed->size()),
                      .size = static_cast<std::uint32_t>(member.data.size()),
                      .offset = static_cast<std::uint32_t>(archive.size())};

    put32(archive, 0x04034b50);
    putCommonFields(archive, entry);
    archive += entry.name;
    archive += *packed;

    put32(directory, 0x02014b50);
    put16(directory, kVersion);  // version made by: 2.0, MS-DOS attributes
    putCommonFields(directory, entry);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, entry.offset);
    directory += entry.name;
  }
  if (archive.size() > kMax32 || directory.size() > kMax32) return fail("archive: too large");
  const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // the directory's disk
  put16(archive, static_cast<std::uint16_t>(members.size()));
  put16(archive, static_cast<std::uint16_t>(members.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);  // comment length
  return archive;
}

}  // namespace mirtal
