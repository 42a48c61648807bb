// minisign signatures made by the minisign program with a test key, checked by the updater's
// verifier: both signature forms, and every way a signature or its file can be wrong.
#include "signing_key.h"

#include "trellis/plugins/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plugins_test {
namespace {

namespace minisign = trellis::plugins::minisign;
using ::testing::HasSubstr;

// The members are constructed in declaration order: dir exists before file takes its path, and the
// constructor writes the data of 100007 bytes (100000 'p' plus "package") there.
struct Signed {
  SigningKey key;
  test_support::TempDir dir;
  std::string data = std::string(100000, 'p') + "package";
  std::filesystem::path file = dir.path() / "pelm-setup.exe";
  Signed() { test_support::write_file(file, data); }
};

TEST(Minisign, VerifiesBothSignatureFormsOfTheMinisignProgram) {
  Signed s;
  ASSERT_TRUE(s.key.ok());
  auto key = minisign::parse_public_key_file(test_support::read_file(s.key.pub()));
  ASSERT_TRUE(key.ok()) << key.error();
  // false checks the prehashed form, which is the default, and true checks the legacy form that
  // signs the data itself.
  for (bool legacy : {false, true}) {
    std::string text = s.key.sign(s.file, "timestamp:1 file:pelm-setup.exe version:1.17.0", legacy);
    ASSERT_FALSE(text.empty());
    auto sig = minisign::parse_signature_file(text);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->algorithm,
              legacy ? minisign::Algorithm::ed25519 : minisign::Algorithm::ed25519_prehashed);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:pelm-setup.exe version:1.17.0");
    EXPECT_TRUE(minisign::verify(*key, *sig, s.data).ok()) << (legacy ? "legacy" : "prehashed");

    std::string tampered = s.data;
    // Flipping the lowest bit of one byte in the middle keeps the length and changes only the
    // content. The appended "x" below changes only the length.
    tampered[5000] ^= 1;
    EXPECT_THAT(minisign::verify(*key, *sig, tampered).error(), HasSubstr("does not match the file"));
    EXPECT_FALSE(minisign::verify(*key, *sig, s.data + "x").ok());

    // Only the trusted comment changes, so the failure has to come from the global signature that
    // covers that comment.
    auto comment = *sig;
    comment.trusted_comment = "timestamp:1 file:pelm-setup.exe version:9.0.0";
    EXPECT_THAT(minisign::verify(*key, comment, s.data).error(), HasSubstr("trusted comment"));
  }
}

TEST(Minisign, RefusesAnotherKeysSignature) {
  Signed s;
  SigningKey other;
  ASSERT_TRUE(s.key.ok() && other.ok());
  auto theirs = minisign::parse_signature_file(other.sign(s.file, "version:1.17.0"));
  auto ours = minisign::parse_public_key_file(test_support::read_file(s.key.pub()));
  ASSERT_TRUE(theirs.ok() && ours.ok());
  EXPECT_THAT(minisign::verify(*ours, *theirs, s.data).error(), HasSubstr("made with the key"));
  // The same key id with another key's bytes: the signature itself does not hold.
  auto forged = *theirs;
  // With the key ids equal, the key-id check passes, and only the signature check can refuse.
  forged.key_id = ours->key_id;
  EXPECT_THAT(minisign::verify(*ours, forged, s.data).error(), HasSubstr("does not match"));
}

TEST(Minisign, ReadsOnlyWellFormedFiles) {
  Signed s;
  ASSERT_TRUE(s.key.ok());
  const std::string good = s.key.sign(s.file, "version:1.17.0");
  // Returns line n without its newline. Following the minisign layout: 0 is the untrusted comment,
  // 1 the Base64 signature, 2 the trusted comment and 3 the global signature.
  auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  struct Row {
    const char* name;
    std::string text;
  };
  // The decoded signature is two algorithm bytes, an eight-byte key id and a 64-byte signature: 74
  // bytes in all. That is why 70 bytes is short and replacing the first two bytes gives an unknown
  // algorithm.
  std::string sig_line = *base::base64_decode(line(1));
  const Row rows[] = {
      {"three lines", line(0) + "\n" + line(1) + "\n" + line(2) + "\n"},
      {"no untrusted comment", "comment\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n"},
      {"no trusted comment", line(0) + "\n" + line(1) + "\n" + "x\n" + line(3) + "\n"},
      {"signature not Base64", line(0) + "\n!!\n" + line(2) + "\n" + line(3) + "\n"},
      {"signature cut short",
       line(0) + "\n" + base::base64_encode(sig_line.substr(0, 70)) + "\n" + line(2) + "\n" +
           line(3) + "\n"},
      {"unknown algorithm",
       line(0) + "\n" + base::base64_encode("Xx" + sig_line.substr(2)) + "\n" + line(2) + "\n" +
           line(3) + "\n"},
      {"global signature cut short",
       line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3).substr(0, 40) + "\n"},
  };
  EXPECT_TRUE(minisign::parse_signature_file(good).ok());
  for (const auto& row : rows) {
    EXPECT_FALSE(minisign::parse_signature_file(row.text).ok()) << row.name;
  }
  // Line ends written by another system are read too.
  std::string crlf;
  // Turns every "\n" into "\r\n" and leaves all other characters as they are.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(minisign::parse_signature_file(crlf).ok());
}

}  // namespace
}  // namespace plugins_test
