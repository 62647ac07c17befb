// Asks the service on the system's control pipe "hello" and prints its answer line; exit code
// 1 with the error's code on standard error when it gives none.

#include <cstdio>

#include "service/svcproto.h"

int main() {
  auto hello = mirtal::svcCall(mirtal::svcLimit::hello, mirtal::svcCommand("hello"));
  if (!hello) {
    std::fprintf(stderr, "%s\n", hello.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", mirtal::encodeResponse(*hello).c_str());
  return 0;
}
