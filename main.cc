#include <cstdio>

int main(int argc, char** argv) {
  std::printf("fenwyr %s\n", FENWYR_VERSION_STRING);
  return 0;
}
