// Private to trellis. Secrets drawn from the OS's random source (invoke_key.cpp); a failing
// source ends the process.
#pragma once

#include <string>

namespace trellis::detail {

// 32 bytes, in lower-case hexadecimal.
std::string draw_invoke_key();
// 16 bytes in Base64, for content-security-policy nonces.
std::string draw_nonce();

}  // namespace trellis::detail
