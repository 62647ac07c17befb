#include <windows.h>
#include <wininet.h>

#include "sysproxy/sysproxy.h"

namespace mirtal {

namespace {

using SetOption = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

// WinINet is loaded on the first change only, and from the system folder only, so that a
// wininet.dll placed beside the program is never the one that runs; most runs never change
// the proxy at all.
SetOption internetSetOption() {
  static const SetOption setOption = [] () -> SetOption {
    HMODULE wininet = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!wininet) return nullptr;
    return reinterpret_cast<SetOption>(reinterpret_cast<void*>(GetProcAddress(wininet, "InternetSetOptionW")));
  }();
  return setOption;
}

}  // namespace

// Programs that use WinINet read the settings once and keep them until told; without WinINet
// the values are still in place for whoever reads them next.
void notifyProxyChanged() {
  SetOption setOption = internetSetOption();
  if (!setOption) return;
  setOption(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  setOption(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace mirtal
