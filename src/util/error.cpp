#include "util/error.h"

#include "util/text.h"

namespace mirtal {

std::string errorCode(const Error& error) {
  if (error.isApi()) return error.text();
  return std::string(trimSpace(error.text()));
}

}  // namespace mirtal
