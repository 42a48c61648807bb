// Prints the arguments the program sees, one a line, each byte as two hexadecimal digits.
#include <cstdio>

#include "src/lib/launch_flags.h"

int main() {
  for (const std::string& a : lib::process_arguments()) {
    for (unsigned char c : a) std::printf("%02x", c);
    std::printf("\n");
  }
  return 0;
}
