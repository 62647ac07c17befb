#include "util/files.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace mirtal {

namespace fs = std::filesystem;

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read " + path.string() + ": cannot open");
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

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms perms) {
  std::random_device random;
  fs::path temp = path;
  temp += ".tmp" + std::to_string(random());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("write " + path.string() + ": cannot create");
    std::error_code ec;
    fs::permissions(temp, perms, fs::perm_options::replace, ec);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out || ec) {
      out.close();
      fs::remove(temp, ec);
      return fail("write " + path.string() + ": write error");
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail("write " + path.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace mirtal
