// minisign keys and signatures (Ed25519), as the updater checks update packages.
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 public key. A signature file is four lines: "untrusted comment: ...",
// the Base64 of the algorithm ("Ed": the signature is over the file itself; "ED": over the file's
// BLAKE2b-512 hash), the key id and the 64-byte signature; "trusted comment: <text>"; and the
// Base64 of the global signature over the signature bytes followed by the trusted comment's text.
#pragma once

#include "base/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace trellis::plugins::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { ed25519, ed25519_prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::ed25519;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits, most significant first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

base::Result<PublicKey, std::string> parse_public_key_file(std::string_view text);
base::Result<Signature, std::string> parse_signature_file(std::string_view text);

// Checks a signature of `data`: the key ids must agree, the signature must hold over the data
// (or its BLAKE2b-512 hash) and the global signature over the signature and trusted comment.
base::Result<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                       std::string_view data);

}  // namespace trellis::plugins::minisign
