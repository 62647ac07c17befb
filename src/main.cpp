#include <cstdio>

int main() {
  std::fputs("mirtalvpn: not built yet\n", stderr);
  return 1;
}
