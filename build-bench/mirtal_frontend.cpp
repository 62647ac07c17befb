#include "util/embedded.h"
#include <array>
extern "C" {
extern const char mirtal_frontend_0_begin[];
extern const char mirtal_frontend_0_end[];
}
namespace mirtal {
std::span<const EmbeddedFile> frontendFiles() {
  static const EmbeddedFile files[] = {
    {"index.html", std::string_view(mirtal_frontend_0_begin, static_cast<std::size_t>(mirtal_frontend_0_end - mirtal_frontend_0_begin))},
    {"", {}}};
  return std::span<const EmbeddedFile>(files, sizeof(files) / sizeof(files[0]) - 1);
}
}  // namespace mirtal
