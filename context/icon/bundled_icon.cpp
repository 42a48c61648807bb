#include "context/default_icon.h"

// icons/icon.ico as read-only data of the executable. The compiler does not see the file as an
// input, so the build names it as a dependency of this source.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".globl pelm_bundled_icon_ico\n"
    "pelm_bundled_icon_ico:\n"
    ".incbin \"" PELM_ICON_FILE "\"\n"
    ".globl pelm_bundled_icon_ico_end\n"
    "pelm_bundled_icon_ico_end:\n"
    ".previous\n");

extern "C" const uint8_t pelm_bundled_icon_ico[];
extern "C" const uint8_t pelm_bundled_icon_ico_end[];

namespace context {

void register_bundled_icon_resource() {
  platform::register_icon_resource(
      platform::kApplicationIconResource,
      std::span<const uint8_t>(pelm_bundled_icon_ico, pelm_bundled_icon_ico_end));
}

}  // namespace context
