#include "platform/shell_execute_windows.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/wide_windows.h"

namespace mirtal {

namespace {

// The shell may hand a request to extensions that need COM on the calling thread.
class ComForThisCall {
 public:
  ComForThisCall()
      : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComForThisCall() {
    if (initialized_) CoUninitialize();
  }
  ComForThisCall(const ComForThisCall&) = delete;
  ComForThisCall& operator=(const ComForThisCall&) = delete;

 private:
  bool initialized_;
};

}  // namespace

Result<UniqueHandle> shellExecute(const ShellRequest& request) {
  ComForThisCall com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call comes from a worker thread that may end right after it. FLAG_NO_UI: the
  // caller reports a failure; a box of the shell's own would wait on that thread for a user
  // who may never see it (a consent prompt is no error box and still shows).
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = request.verb;
  info.lpFile = request.file.c_str();
  info.lpParameters = request.parameters.empty() ? nullptr : request.parameters.c_str();
  info.nShow = request.show;
  if (!ShellExecuteExW(&info)) return fail(windowsErrorText(GetLastError()));
  return UniqueHandle(info.hProcess);
}

}  // namespace mirtal
