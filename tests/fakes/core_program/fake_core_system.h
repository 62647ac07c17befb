#pragma once

#include <string>

// What the fake core needs of the system (fake_core_<os>.cpp).

// The descriptors open in this process, as a list ("0 1 2"); "-" where the system has none to list.
std::string openDescriptors();
// Listens on 127.0.0.1 at the port for the rest of the process's life.
bool listenOnLoopback(int port);
void ignoreStopRequests();
int processId();
[[noreturn]] void waitUntilKilled();
