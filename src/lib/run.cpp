#include "src/lib/lib.h"

#include <cstdlib>

#include "src/lib/assembly.h"
#include "src/lib/desktop_host.h"

namespace lib {

void run() {
  RunOptions options;
  options.make_host = [] { return make_desktop_host(); };
  options.env = product_environment();
  // The desktop host ends the process inside; this is only reached if it did not.
  std::exit(run_with(std::move(options)));
}

}  // namespace lib
