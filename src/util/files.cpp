#include "util/files.h"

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
