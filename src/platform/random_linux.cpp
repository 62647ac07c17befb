#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mirtal {

Status fillSecureRandom(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    // Waits only while the system's pool has not been seeded since boot.
    const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random: ") + std::strerror(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace mirtal
