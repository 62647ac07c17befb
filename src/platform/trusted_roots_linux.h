#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <memory>

#include "util/error.h"

namespace mirtal {

// The system's trusted roots plus the certificates of an extra CA file (none when empty). Made
// once per process for each file (again when the file changes) and shared, so that no new
// connection reads the system's roots again. Those in a hashed folder are read as chains need
// them.
Result<std::shared_ptr<X509_STORE>> trustedRoots(const std::filesystem::path& extra);

}  // namespace mirtal
