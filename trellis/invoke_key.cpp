/*
 * Draws the framework's random secrets from the operating system's generator: a 64-character
 * lower-case hex invoke key from 32 bytes, and a base64 nonce from 16 bytes. Both go through
 * fill_random, which ends the process rather than return fewer random bytes.
 */
#include "base/base64.h"
#include "base/result.h"
#include "trellis/random.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace trellis::detail {
namespace {

// Without a working random source the invoke key would be guessable: that is not recoverable.
void fill_random(std::uint8_t* out, std::size_t size) {
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    base::fail_fast("trellis: the system's random source failed");
#else
  std::size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop continues until
    // every byte is filled and no zero bytes are left in the key.
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::fail_fast("trellis: the system's random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace

std::string draw_invoke_key() {
  std::uint8_t bytes[32];
  fill_random(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (std::uint8_t b : bytes) {
    // High nibble first: a byte 0xa7 becomes "a7".
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::string draw_nonce() {
  std::uint8_t bytes[16];
  fill_random(bytes, sizeof bytes);
  // The length is given explicitly, so zero bytes inside the 16 are kept.
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace trellis::detail
