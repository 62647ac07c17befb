#include "platform/machine.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "util/text.h"

namespace mirtal {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<std::string> machineId() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (!std::getline(in, id)) return std::nullopt;
  std::string trimmed(trimSpace(id));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("executable_path: " + ec.message());
  return p;
}

bool isElevated() { return geteuid() == 0; }

}  // namespace mirtal
