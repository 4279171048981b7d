#include <cstdio>

int main() {
  std::puts("morvi-server 2.0.0");
  return 0;
}
