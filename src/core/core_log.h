#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// The older part of the log at path: the same name with ".1" appended.
std::filesystem::path olderLogPath(const std::filesystem::path& log);

// The last n bytes of the log at path, reaching back into its older part when the file itself
// holds fewer; empty when neither can be read.
std::string readLogTail(const std::filesystem::path& log, std::size_t n);

// The log of one run of the core. Its output goes to the file until the next write would take
// the file past the cap; then the file becomes the older part, replacing the one before, and a
// fresh file goes on. A core that talks for days so keeps at most twice the cap on disk, and
// the newest output is always the end of the older part followed by the file.
class CoreLog {
 public:
  CoreLog(std::filesystem::path path, std::size_t cap);
  CoreLog(const CoreLog&) = delete;
  CoreLog& operator=(const CoreLog&) = delete;

  // Starts the log of a new run: an empty file that anyone may read, and no older part (that
  // was an earlier run's). On failure the run has no log and append writes nothing.
  Status begin();
  // Adds what the core printed. One thread appends; tail may run on others meanwhile.
  void append(std::string_view output);
  // As readLogTail, never torn by the file moving to the older part halfway through.
  std::string tail(std::size_t n);

 private:
  Status openFresh();
  void rotate();

  const std::filesystem::path path_;
  const std::size_t cap_;
  std::ofstream file_;    // the appending thread's own
  std::size_t size_ = 0;  // of the file, as far as the appending thread wrote it
  std::mutex moving_;     // held while the file moves to the older part, and while a tail is read
};

}  // namespace mirtal
