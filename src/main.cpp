/*
 * Entry point; all start-up and running is left to lib::run, and main then returns 0.
 */
#include "src/lib/lib.h"

int main() {
  lib::run();
}
