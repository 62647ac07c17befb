#pragma once

#include <span>
#include <string>

#include "util/error.h"

namespace mirtal {

// One member of the diagnostic archive.
struct reportFile {
  std::string name;  // the bare file name inside the archive
  std::string data;
};

// A ZIP archive of the members in the order given, built in memory: each member compressed
// with Deflate under its bare name, with no other header fields set (the time is the format's
// earliest, 1980-01-01 00:00). Fails when a member cannot be compressed or the archive would
// need the format's 64-bit extension.
Result<std::string> writeArchive(std::span<const reportFile> members);

}  // namespace mirtal
