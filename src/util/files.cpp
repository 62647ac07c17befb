#include "util/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace mirtal {

namespace fs = std::filesystem;

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read " + path.string() + ": cannot open");
  // A folder opens like a file and reads as empty.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail("read " + path.string() + ": is a folder");
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return fail("read " + path.string() + ": read error");
  return data.str();
}

Result<std::string> readFileTail(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail("read " + path.string() + ": cannot open");
  auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  std::size_t take = std::min(size, n);
  in.seekg(static_cast<std::streamoff>(size - take));
  std::string data(take, '\0');
  in.read(data.data(), static_cast<std::streamsize>(take));
  if (in.bad()) return fail("read " + path.string() + ": read error");
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

}  // namespace mirtal
