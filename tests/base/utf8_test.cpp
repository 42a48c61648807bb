#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, StrictDecodingRefusesIllFormedSequences) {
  struct Row {
    const char* bytes;
    bool valid;
  } rows[] = {
      {"", true},
      {"abc", true},
      {"\xC3\xA9", true},          // é
      {"\xED\x9F\xBF", true},      // U+D7FF
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC0\xAF", false},         // overlong
      {"\xE0\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false}, // above U+10FFFF
      {"\xC3", false},             // truncated
      {"\x80", false},             // lone continuation
      {"\xFF", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(base::is_valid_utf8(r.bytes), r.valid) << r.bytes;
    EXPECT_EQ(base::decode_utf8(r.bytes).has_value(), r.valid) << r.bytes;
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  // "\xF0\x9F\x98" is one truncated subpart, then "a".
  EXPECT_EQ(base::decode_utf8_lossy("\xF0\x9F\x98" "a"), U"\uFFFDa");
  // Each byte of an invalid lead sequence is its own subpart.
  EXPECT_EQ(base::decode_utf8_lossy("\xC0\xAF"), U"\uFFFD\uFFFD");
  EXPECT_EQ(base::count_scalars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(Utf8, Utf16RoundTripAndUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xED\x95\x9C";  // a é 😀 한
  std::u16string u16 = base::utf8_to_utf16(text);
  EXPECT_EQ(u16, u"a\u00E9\U0001F600\uD55C");
  EXPECT_EQ(base::utf16_to_utf8(u16), text);
  std::u16string lone = u"x";
  lone.push_back(char16_t(0xD800));
  EXPECT_FALSE(base::utf16_to_utf8(lone).has_value());
  EXPECT_EQ(base::utf16_to_utf8_lossy(lone), "x\xEF\xBF\xBD");
  EXPECT_EQ(base::encode_utf8(U"\U0001F600"), "\xF0\x9F\x98\x80");
}

}  // namespace
