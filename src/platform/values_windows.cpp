#include "platform/values.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/wide_windows.h"

namespace mirtal {

namespace {

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

HKEY rootOf(Hive hive) { return hive == Hive::currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

REGSAM viewFlag(ValueView view) {
  switch (view) {
    case ValueView::bits32:
      return KEY_WOW64_32KEY;
    case ValueView::bits64:
      return KEY_WOW64_64KEY;
    case ValueView::native:
      break;
  }
  return 0;
}

// The registry itself would take an empty name as the hive's root or the key's default
// value; neither is ever what a caller of this store means.
Result<std::wstring> keyPath(std::string_view path) {
  if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos)
    return fail("bad_key_path: " + std::string(path));
  auto wide = wideFromUtf8(path);
  if (!wide) return fail("bad_key_path: " + wide.error().text());
  return wide;
}

Result<std::wstring> valueName(std::string_view name) {
  if (name.empty()) return fail("bad_value_name: empty");
  auto wide = wideFromUtf8(name);
  if (!wide) return fail("bad_value_name: " + wide.error().text());
  return wide;
}

std::unexpected<Error> registryError(LONG code, std::string_view what) {
  if (code == ERROR_ACCESS_DENIED) return fail("access_denied: " + std::string(what));
  return fail("registry: " + std::string(what) + ": " + windowsErrorText(static_cast<DWORD>(code)));
}

class RegistryKey final : public ValueKey {
 public:
  explicit RegistryKey(UniqueKey key) : key_(std::move(key)) {}

  Result<std::optional<std::string>> readString(std::string_view name) const override {
    auto wideName = valueName(name);
    if (!wideName) return fail(wideName.error());
    // The size is asked for first; a value that grows in between is simply asked for again.
    // Expandable strings are kept as written: what is saved is put back unchanged.
    constexpr DWORD kinds = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    std::vector<wchar_t> text;
    while (true) {
      DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      LONG code = RegGetValueW(key_.get(), nullptr, wideName->c_str(), kinds, nullptr,
                               text.empty() ? nullptr : text.data(), &bytes);
      if (code == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
      if (code == ERROR_UNSUPPORTED_TYPE) return fail("value_type: " + std::string(name) + " is not a string");
      if (code == ERROR_MORE_DATA || (code == ERROR_SUCCESS && text.empty())) {
        text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
        continue;
      }
      if (code != ERROR_SUCCESS) return registryError(code, "reading " + std::string(name));
      // The count includes the terminating null that RegGetValueW guarantees.
      std::wstring_view value(text.data(), bytes / sizeof(wchar_t));
      value = value.substr(0, value.find(L'\0'));
      auto utf8 = utf8FromWide(value);
      if (!utf8) return fail("value_type: " + std::string(name) + ": " + utf8.error().text());
      return std::optional<std::string>(std::move(*utf8));
    }
  }

  Result<std::optional<std::uint32_t>> readNumber(std::string_view name) const override {
    auto wideName = valueName(name);
    if (!wideName) return fail(wideName.error());
    std::uint64_t number = 0;
    DWORD bytes = sizeof number;
    DWORD type = 0;
    LONG code = RegGetValueW(key_.get(), nullptr, wideName->c_str(), RRF_RT_REG_DWORD | RRF_RT_REG_QWORD, &type,
                             &number, &bytes);
    if (code == ERROR_FILE_NOT_FOUND) return std::optional<std::uint32_t>();
    if (code == ERROR_UNSUPPORTED_TYPE) return fail("value_type: " + std::string(name) + " is not a number");
    if (code != ERROR_SUCCESS) return registryError(code, "reading " + std::string(name));
    // A DWORD fills the low four bytes; of a QWORD the low 32 bits are kept (little-endian).
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number & 0xffffffffu));
  }

  Status writeString(std::string_view name, std::string_view value) override {
    auto wideName = valueName(name);
    if (!wideName) return fail(wideName.error());
    auto text = wideFromUtf8(value);
    if (!text) return fail("value_text: " + std::string(name) + ": " + text.error().text());
    const DWORD bytes = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
    return set(name, *wideName, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()), bytes);
  }

  Status writeNumber(std::string_view name, std::uint32_t value) override {
    auto wideName = valueName(name);
    if (!wideName) return fail(wideName.error());
    const DWORD number = value;
    return set(name, *wideName, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  }

  Status deleteValue(std::string_view name) override {
    auto wideName = valueName(name);
    if (!wideName) return fail(wideName.error());
    LONG code = RegDeleteValueW(key_.get(), wideName->c_str());
    if (code == ERROR_FILE_NOT_FOUND) return fail("value_missing");
    if (code != ERROR_SUCCESS) return registryError(code, "deleting " + std::string(name));
    return {};
  }

 private:
  Status set(std::string_view name, const std::wstring& wideName, DWORD type, const BYTE* data, DWORD bytes) {
    LONG code = RegSetValueExW(key_.get(), wideName.c_str(), 0, type, data, bytes);
    if (code != ERROR_SUCCESS) return registryError(code, "writing " + std::string(name));
    return {};
  }

  UniqueKey key_;
};

class Registry final : public ValueStore {
 public:
  Result<std::unique_ptr<ValueKey>> openKey(Hive hive, std::string_view path, ValueAccess access,
                                            ValueView view) override {
    auto widePath = keyPath(path);
    if (!widePath) return fail(widePath.error());
    // Only the rights the store's calls use, so that reading works wherever the user may read.
    REGSAM rights = KEY_QUERY_VALUE | viewFlag(view);
    HKEY opened = nullptr;
    LONG code;
    if (access == ValueAccess::readWrite) {
      code = RegCreateKeyExW(rootOf(hive), widePath->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             rights | KEY_SET_VALUE, nullptr, &opened, nullptr);
    } else {
      code = RegOpenKeyExW(rootOf(hive), widePath->c_str(), 0, rights, &opened);
      if (code == ERROR_FILE_NOT_FOUND) return fail("key_missing");
    }
    if (code != ERROR_SUCCESS) return registryError(code, "opening " + std::string(path));
    return std::unique_ptr<ValueKey>(std::make_unique<RegistryKey>(UniqueKey(opened)));
  }

  Status deleteKey(Hive hive, std::string_view path, ValueView view) override {
    auto widePath = keyPath(path);
    if (!widePath) return fail(widePath.error());
    // RegDeleteTreeW knows no views, so the key is opened in its view and emptied through that
    // handle; RegDeleteKeyExW then removes the key itself from the same view.
    HKEY opened = nullptr;
    LONG code = RegOpenKeyExW(rootOf(hive), widePath->c_str(), 0,
                              DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | viewFlag(view),
                              &opened);
    if (code == ERROR_FILE_NOT_FOUND) return fail("key_missing");
    if (code != ERROR_SUCCESS) return registryError(code, "opening " + std::string(path));
    UniqueKey key(opened);
    code = RegDeleteTreeW(key.get(), nullptr);
    if (code == ERROR_SUCCESS) code = RegDeleteKeyExW(rootOf(hive), widePath->c_str(), viewFlag(view), 0);
    if (code != ERROR_SUCCESS) return registryError(code, "deleting " + std::string(path));
    return {};
  }
};

}  // namespace

std::unique_ptr<ValueStore> systemValueStore() { return std::make_unique<Registry>(); }

}  // namespace mirtal
