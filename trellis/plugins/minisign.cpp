/*
 * Parses minisign public-key and signature files into fixed-size byte arrays and checks a
 * signature against data with OpenSSL's Ed25519. The parsers split the text with lines_of,
 * Base64-decode the key and signature lines, check their exact lengths and the two-letter
 * algorithm tag, then slice the decoded bytes at fixed offsets. verify takes one parsed key and
 * one parsed signature and makes three checks. The key ids must agree, the main signature must
 * hold over the data or its BLAKE2b-512 digest, and the global signature must hold over the
 * signature bytes followed by the trusted comment. Parsing and verifying share no state.
 */
#include "trellis/plugins/minisign.h"

#include "base/base64.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace trellis::plugins::minisign {
namespace {

// These are the prefixes the first and third lines must start with; only the trusted one is
// stripped, to give Signature::trusted_comment.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends; a last line end is optional, and a "\r" before a
// "\n" is taken as part of the line end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For "a\r\nb\n" the result is "a" and "b", because the loop stops once the text is used up, so
  // a final line end adds no empty line. "a\n\n" gives "a" and an empty line, which the parsers'
  // exact line counts then refuse.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only one "\r" directly before the line end is removed; a "\r" anywhere else stays in the
    // line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Precondition: bytes holds at least N bytes. Callers slice exactly N bytes from decoded data
// whose length they checked first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// unique_ptr frees both OpenSSL objects on every return. sig must point at 64 bytes, the Ed25519
// signature size passed below.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // OpenSSL's Ed25519 takes no digest and works only through the one-shot EVP_DigestVerify, hence
  // the null digest here and no update or final steps.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

base::Result<std::string, std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Any length other than 64 is treated like a missing algorithm, so callers only ever get a
  // 64-byte digest.
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_blake2b512(), nullptr) != 1 || n != 64) {
    return base::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

// The id is stored least significant byte first, so the loop walks from the last byte. For {0x01,
// 0, 0, 0, 0, 0, 0, 0xAB} the text starts with "AB" and ends with "01".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

base::Result<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return base::unexpected(
        std::string("not a minisign public key: expected a comment line and a key line"));
  }
  auto raw = base::base64_decode(lines[1]);
  if (!raw) return base::unexpected(std::string("the key line is not Base64"));
  // 42 = 2 tag bytes + 8 key id bytes + 32 key bytes, matching the offsets sliced below.
  if (raw->size() != 42) {
    return base::unexpected("the key is " + std::to_string(raw->size()) +
                            " bytes long instead of 42");
  }
  if (raw->substr(0, 2) != "Ed") {
    return base::unexpected(std::string("the key is not an Ed25519 (\"Ed\") minisign key"));
  }
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

base::Result<Signature, std::string> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return base::unexpected(std::string("not a minisign signature: expected four lines"));
  }
  auto sig = base::base64_decode(lines[1]);
  // 74 = 2 algorithm bytes + 8 key id bytes + 64 signature bytes, matching the offsets sliced
  // below.
  if (!sig || sig->size() != 74) {
    return base::unexpected(std::string("the signature line is not a minisign signature"));
  }
  Signature s;
  if (sig->substr(0, 2) == "Ed") {
    s.algorithm = Algorithm::ed25519;
  } else if (sig->substr(0, 2) == "ED") {
    s.algorithm = Algorithm::ed25519_prehashed;
  } else {
    return base::unexpected(std::string("the signature's algorithm is unknown"));
  }
  copy_to(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(s.signature, std::string_view(*sig).substr(10, 64));
  // The text after the prefix is kept byte for byte, since the global signature covers exactly
  // these bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return base::unexpected(std::string("the global signature line is malformed"));
  }
  copy_to(s.global_signature, *global);
  return s;
}

base::Result<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                       std::string_view data) {
  // The ids are compared first, so a wrong key gets a message naming both ids instead of a plain
  // mismatch.
  if (key.key_id != signature.key_id) {
    return base::unexpected("the signature was made with the key " +
                            key_id_text(signature.key_id) + ", not with the key " +
                            key_id_text(key.key_id));
  }
  std::string digest;
  std::string_view message = data;
  // For "ED" the 64-byte digest stands in for the data. digest owns the bytes that message points
  // at, so it must outlive the verify call below.
  if (signature.algorithm == Algorithm::ed25519_prehashed) {
    auto d = blake2b512(data);
    if (!d) return base::unexpected(d.error());
    digest = std::move(*d);
    message = digest;
  }
  if (!ed25519_verify(key, signature.signature.data(), message)) {
    return base::unexpected(std::string("the signature does not match the file"));
  }
  // This rebuilds the globally signed message: the 64 signature bytes, then the trusted comment,
  // with no separator.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature.data(), global)) {
    return base::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

}  // namespace trellis::plugins::minisign
