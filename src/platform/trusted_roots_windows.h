#pragma once

#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <filesystem>
#include <memory>
#include <string>

#include "util/error.h"

namespace mirtal {

// A certificate store, closed with the last of its owners.
using SharedCertStore = std::shared_ptr<void>;

// The certificates of an extra CA file in a store of their own (none for an empty path). Read
// once per process for each file (again when the file changes) and shared.
Result<SharedCertStore> extraRoots(const std::filesystem::path& file);

// Whether the server's certificate chains, with the intermediates the server sent, to one of
// the system's roots or of the extra ones, is valid now and names serverName (a name or an IP
// address). The extra roots are trust anchors only for chains that end in one of them.
Status verifyServerCertificate(const CERT_CONTEXT& certificate, const std::string& serverName,
                               HCERTSTORE extra);

}  // namespace mirtal
