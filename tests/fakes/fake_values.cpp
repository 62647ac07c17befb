#include "fakes/fake_values.h"

namespace mirtal::testing {

namespace {

class FakeValueKey final : public ValueKey {
 public:
  FakeValueKey(FakeValueStore::Values& values, bool writable, std::optional<int>& writesLeft)
      : values_(values), writable_(writable), writesLeft_(writesLeft) {}

  Result<std::optional<std::string>> readString(std::string_view name) const override {
    return read<std::string>(name);
  }
  Result<std::optional<std::uint32_t>> readNumber(std::string_view name) const override {
    return read<std::uint32_t>(name);
  }
  Status writeString(std::string_view name, std::string_view value) override {
    return write(name, std::string(value));
  }
  Status writeNumber(std::string_view name, std::uint32_t value) override { return write(name, value); }
  Status deleteValue(std::string_view name) override {
    if (!writable_) return fail("access_denied");
    auto it = values_.find(name);
    if (it == values_.end()) return fail("value_missing");
    if (auto spent = spendWrite(); !spent) return spent;
    values_.erase(it);
    return {};
  }

 private:
  template <class T>
  Result<std::optional<T>> read(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::optional<T>();
    if (!std::holds_alternative<T>(it->second)) return fail("value_type");
    return std::optional<T>(std::get<T>(it->second));
  }
  Status spendWrite() {
    if (writesLeft_ && (*writesLeft_)-- <= 0) return fail("values_write: the process is gone");
    return {};
  }
  Status write(std::string_view name, FakeValueStore::Value value) {
    if (!writable_) return fail("access_denied");
    if (auto spent = spendWrite(); !spent) return spent;
    values_.insert_or_assign(std::string(name), std::move(value));
    return {};
  }

  FakeValueStore::Values& values_;
  bool writable_;
  std::optional<int>& writesLeft_;
};

}  // namespace

Result<std::unique_ptr<ValueKey>> FakeValueStore::openKey(Hive hive, std::string_view path,
                                                          ValueAccess access, ValueView) {
  if (refuseOpen) return fail("access_denied");
  auto it = keys_.find({hive, std::string(path)});
  if (it == keys_.end()) {
    if (access == ValueAccess::read) return fail("key_missing");
    it = keys_.emplace(std::pair{hive, std::string(path)}, Values{}).first;
  }
  return std::unique_ptr<ValueKey>(
      std::make_unique<FakeValueKey>(it->second, access == ValueAccess::readWrite, writesLeft));
}

Status FakeValueStore::deleteKey(Hive hive, std::string_view path, ValueView) {
  if (keys_.erase({hive, std::string(path)}) == 0) return fail("key_missing");
  return {};
}

FakeValueStore::Values& FakeValueStore::key(Hive hive, std::string_view path) {
  return keys_[{hive, std::string(path)}];
}

}  // namespace mirtal::testing
