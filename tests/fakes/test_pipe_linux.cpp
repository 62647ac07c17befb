#include <atomic>

#include "fakes/temp_folder.h"
#include "fakes/test_pipe.h"

namespace mirtal::testing {

std::string testPipeName(std::string_view stem) {
  static TempFolder folder;
  static std::atomic<int> counter = 0;
  return (folder / (std::string(stem) + "-" + std::to_string(++counter) + ".sock")).string();
}

}  // namespace mirtal::testing
