/*
 * Tests the Base64 codec on the RFC 4648 vectors and on inputs its strict decoder must refuse, and
 * the percent codec in both modes: the strict decoder rejects a bare or short escape, while the
 * lenient one keeps a malformed escape as literal text.
 */
#include "base/base64.h"
#include "base/percent.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : rows) {
    EXPECT_EQ(base::base64_encode(plain), coded);
    EXPECT_EQ(base::base64_decode(coded), std::string(plain));
  }
}

TEST(Base64, DecodingIsStrict) {
  // Missing padding, too much padding, nonzero leftover bits, a newline, '=' mid-group and '-' are
  // all refused.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm=v", "Zm9-"}) {
    EXPECT_FALSE(base::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Percent, StrictAndLenientDecoding) {
  EXPECT_EQ(base::percent_decode_strict("report%2Epdf"), "report.pdf");
  EXPECT_EQ(base::percent_decode_strict("a+b%c3%A9"), "a+b\xC3\xA9");
  for (const char* bad : {"100%", "%4", "%zz", "%%41"}) {
    EXPECT_FALSE(base::percent_decode_strict(bad).has_value()) << bad;
  }
  EXPECT_EQ(base::percent_decode("100%"), "100%");
  EXPECT_EQ(base::percent_decode("%zz%41"), "%zzA");
  std::string out;
  base::append_percent_encoded(out, 0xAB);
  EXPECT_EQ(out, "%AB");
}

}  // namespace
