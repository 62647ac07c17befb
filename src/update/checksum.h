#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.h"
#include "util/error.h"

namespace mirtal {

// The SHA-256 of the file's whole content as 64 lower-case hexadecimal characters, read in
// blocks so that memory does not grow with the file.
Result<std::string> fileSHA256(const std::filesystem::path& path);

// A new file (an existing one is truncated) whose SHA-256 is taken from the bytes as they are
// written, so that a file just written need not be read again to be verified.
class HashedFileWriter {
 public:
  explicit HashedFileWriter(std::filesystem::path path);

  // False once creating or writing has failed; nothing more is written then.
  bool write(std::string_view bytes);
  // Closes the file: the SHA-256 of everything written (as fileSHA256 gives it), or the first
  // error of creating or writing, else that of closing.
  Result<std::string> finish();

 private:
  std::filesystem::path path_;
  std::ofstream file_;
  Sha256Stream digest_;
  std::optional<Error> error_;
};

}  // namespace mirtal
