#include <cstdio>

#include "app/launch.h"

namespace mirtal {

void messageBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

}  // namespace mirtal
