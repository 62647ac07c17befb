#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// The registry's typed values: strings and 32-bit numbers under keys such as
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings.
// Windows keeps them in the registry; Linux has no such thing, so it keeps the same hives,
// keys and value names in small files of its own.

enum class Hive { currentUser, localMachine };

// Which registry view a key is opened in; only 64-bit Windows tells them apart.
enum class ValueView { native, bits32, bits64 };

// Reading alone is what an ordinary user may do with the machine-wide hive.
enum class ValueAccess { read, readWrite };

// An open key. Closed when destroyed, on every way out.
class ValueKey {
 public:
  virtual ~ValueKey() = default;

  // nullopt when the value does not exist; an error when it exists but is not a string
  // (or a number) or cannot be read. A number value of 64 bits gives its low 32 bits.
  virtual Result<std::optional<std::string>> readString(std::string_view name) const = 0;
  virtual Result<std::optional<std::uint32_t>> readNumber(std::string_view name) const = 0;

  virtual Status writeString(std::string_view name, std::string_view value) = 0;
  virtual Status writeNumber(std::string_view name, std::uint32_t value) = 0;
  // Deleting a value that does not exist is an error ("value_missing"), as in the registry.
  virtual Status deleteValue(std::string_view name) = 0;
};

class ValueStore {
 public:
  virtual ~ValueStore() = default;

  // Opens a key. For reading and writing it is created when it does not exist; for reading
  // alone a missing key is an error ("key_missing"). The path is the registry's: names
  // separated by backslashes, e.g. "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings".
  virtual Result<std::unique_ptr<ValueKey>> openKey(Hive hive, std::string_view path, ValueAccess access,
                                                    ValueView view = ValueView::native) = 0;
  // Deletes a key with its values and sub-keys; a key that does not exist is an error
  // ("key_missing").
  virtual Status deleteKey(Hive hive, std::string_view path, ValueView view = ValueView::native) = 0;
  // Removes what changes cut short by a crash or a kill left in the hive. Only while nobody
  // else writes the hive: the desktop client at start-up, under its single-instance lock. The
  // registry writes each value whole and leaves nothing behind.
  virtual void removeInterruptedWrites(Hive) {}
};

// The operating system's own store: the registry on Windows; on Linux the files kept under
// the user's configuration folder and, machine-wide, under /etc/mirtalvpn.
std::unique_ptr<ValueStore> systemValueStore();

// Folders holding the two hives of a file-backed store.
struct ValueRoots {
  std::filesystem::path currentUser;
  std::filesystem::path localMachine;
};

// The file-backed store: one folder per key under the hive's root, its values in one JSON
// file that is replaced whole on every change (writeFileAtomic), so that a reader never sees
// half a file and a crash leaves each change made whole or not at all. Names are matched
// exactly, not regardless of case as the registry does. Linux uses it as its system store,
// and its tests point it at folders of their own; the Windows build has the registry instead
// and does not define it.
std::unique_ptr<ValueStore> fileValueStore(ValueRoots roots);

}  // namespace mirtal
