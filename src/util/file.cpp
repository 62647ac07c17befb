#include "util/file.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace mirtal {

namespace fs = std::filesystem;

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return std::move(data).str();
}

Status replaceFile(const fs::path& path, std::string_view data, fs::perms perms) {
  fs::path temp = path;
  temp += ".new";
  std::error_code ec;
  {
    // Made with the final permissions before any byte is written, so a secret never sits
    // in a file that others may read.
    std::ofstream create(temp, std::ios::binary | std::ios::trunc);
    if (!create) return fail("cannot write " + temp.string());
    create.close();
    fs::permissions(temp, perms, ec);
    if (ec) {
      fs::remove(temp, ec);
      return fail("cannot write " + temp.string() + ": " + ec.message());
    }
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return fail("cannot write " + temp.string());
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail("cannot write " + path.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace mirtal
