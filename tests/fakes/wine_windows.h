#pragma once

#include <windows.h>

namespace mirtal::testing {

// Whether the tests run under Wine, which leaves some of the system's rules unenforced: a
// test of such a rule says so instead of passing.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace mirtal::testing
