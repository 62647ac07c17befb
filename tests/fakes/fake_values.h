#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/values.h"

namespace mirtal::testing {

// An in-memory values store whose keys can be made to refuse opening, as a registry key
// does when access is denied.
class FakeValueStore final : public ValueStore {
 public:
  using Value = std::variant<std::string, std::uint32_t>;
  using Values = std::map<std::string, Value, std::less<>>;

  Result<std::unique_ptr<ValueKey>> openKey(Hive hive, std::string_view path, ValueAccess access,
                                            ValueView view = ValueView::native) override;
  Status deleteKey(Hive hive, std::string_view path, ValueView view = ValueView::native) override;

  // The values of a key, to set up and inspect in tests.
  Values& key(Hive hive, std::string_view path);

  bool refuseOpen = false;
  // How many more writes and deletions succeed before every one fails, as if the process had
  // been killed there; none: no limit.
  std::optional<int> writesLeft;

 private:
  std::map<std::pair<Hive, std::string>, Values> keys_;
};

}  // namespace mirtal::testing
