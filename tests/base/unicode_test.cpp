/*
 * Tests the Unicode helpers: is_white_space must match the White_Space property exactly, to_upper
 * must apply full case mappings that can lengthen a string, and the ASCII helpers must fold only
 * ASCII letters, leaving multi-byte UTF-8 bytes alone.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, WhiteSpaceIsExactlyTheProperty) {
  for (char32_t c : std::initializer_list<char32_t>{0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(base::is_white_space(c)) << std::hex << unsigned(c);
  }
  // Zero-width space and the BOM are not White_Space.
  for (char32_t c : std::initializer_list<char32_t>{0x08, 0x0E, 0x1F, 0x200B, 0xFEFF, 0x180E, 'a'}) {
    EXPECT_FALSE(base::is_white_space(c)) << std::hex << unsigned(c);
  }
}

TEST(Unicode, UpperCaseUsesFullMapping) {
  EXPECT_EQ(base::to_upper(U"con"), U"CON");
  // The full mapping turns one sharp s into two letters, so the result is longer than the input.
  EXPECT_EQ(base::to_upper(U"stra\u00DFe"), U"STRASSE");
  EXPECT_EQ(base::to_upper(U"\u0131"), U"I");      // dotless i
  EXPECT_EQ(base::to_upper(U"\u00B9"), U"\u00B9");  // superscript one has no upper case
  EXPECT_EQ(base::to_upper(U"\uFB01"), U"FI");
}

TEST(Unicode, AsciiCaseHelpers) {
  EXPECT_EQ(base::ascii_lower("Setup.EXE\xC3\x89"), "setup.exe\xC3\x89");
  EXPECT_TRUE(base::ascii_iequals("C:\\Program", "c:\\PROGRAM"));
  EXPECT_FALSE(base::ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
