#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "util/embedded.h"

namespace mirtal::testing {

inline std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

inline const EmbeddedFile kPage[] = {{"index.html", "<html><head></head><body>page</body></html>"}};

// A shell run headless in this process: its page's address goes to `folder / "url"`, its
// single-instance lock into the folder (Linux), and the hooks it ran are recorded in order.
class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MIRTAL_SHELL", "headless");
    env.set("MIRTAL_UI_URL_FILE", (folder / "url").string());
    env.set("XDG_RUNTIME_DIR", folder.path().string());
  }

  void record(const std::string& hook) {
    std::lock_guard lock(mu);
    hooks.push_back(hook);
  }

  TempFolder folder;
  ScopedEnv env;
  std::mutex mu;
  std::vector<std::string> hooks;
};

}  // namespace mirtal::testing
