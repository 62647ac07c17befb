#pragma once

// Starting a hidden child, shared by the process launcher and what starts a child it never
// waits for.

#include <windows.h>

#include "platform/process.h"
#include "platform/unique_handle_windows.h"
#include "util/error.h"

namespace mirtal {

struct SpawnedChild {
  DWORD pid = 0;
  UniqueHandle process;
  UniqueHandle outputRead;  // the reading end when the spec asked for a pipe
  UniqueHandle outputStop;  // the pipe's stop event
};

// Starts the requested program hidden (no window, CREATE_NO_WINDOW), with standard input from
// NUL, standard output and error where the spec says, and no other handle of ours.
Result<SpawnedChild> spawnHidden(const ProcessSpec& spec);

}  // namespace mirtal
