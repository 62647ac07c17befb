#include "platform/module.h"

#include <dlfcn.h>

#include <string>

namespace mirtal {

Result<void*> moduleSymbol(const std::filesystem::path& path, const char* symbol) {
  if (path.empty()) return fail("module: no file named");
  // Everything is bound now, so that a library missing underneath fails here, not later
  // halfway through opening the window.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail("module: " + std::string(::dlerror()));
  ::dlerror();
  void* address = ::dlsym(library, symbol);
  if (!address) {
    ::dlclose(library);
    return fail("module: " + path.string() + " has no " + symbol);
  }
  return address;
}

}  // namespace mirtal
